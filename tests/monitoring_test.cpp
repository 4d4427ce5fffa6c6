// The figures a site's monitoring reads: every exposition factorize_check
// writes (a guided run's, a screen's, a fleet's) passes Debian's promtool,
// and Debian's node_exporter, started here on 127.0.0.1 with its textfile
// collector alone, serves a real run's figures from the file watch wrote.
// The exporter is ended by the test, and by a watchdog if the test is
// killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/services.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kRecords = std::string(FIXTURES_DIR) + "/records/";

// Returns the samples of an exposition by name with its labels
// ("factorize_valid", "factorize_time_account_team_seconds{part=\"running\"}").
std::map<std::string, double> samples_of(const std::string& text) {
    std::map<std::string, double> samples;
    for (const std::string& line : split_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// Runs a guided run of the timed test range with its figures for
// monitoring written to prom.
ProcessResult guided_run(const std::string& dir, const std::string& prom) {
    ProcessOptions options;
    options.argv = {CHECK_PROGRAM, "watch", "--range", "100000000..100000039", dir + "/run.log",
                    "--prometheus", prom, "--", TIMED_RANGE_PROGRAM};
    options.env = {{"FACTORIZE_PYTHON", "/nonexistent/python"}, {"OMP_NUM_THREADS", "2"}};
    return run_process(options);
}

TEST(Monitoring, EveryExpositionPassesPromtool) {
    const std::string promtool = find_program("promtool");
    if (promtool.empty()) FACTORIZE_SKIP() << "promtool is not installed: apt-get install prometheus (tools/install-prerequisites.sh test)";
    const std::string dir = make_temp_dir();
    ASSERT_EQ(guided_run(dir, dir + "/run.prom").exit_code, 0);
    ProcessResult screen = run_process({CHECK_PROGRAM, "screen", "--seconds", "0.5", "--prometheus", dir + "/screen.prom"});
    ASSERT_EQ(screen.exit_code, 0) << screen.err;
    // Two builds are no peers: the faster run made as if by the same build,
    // so that the slower is flagged on its divider.
    nlohmann::json faster = nlohmann::json::parse(read_file(kRecords + "clang_team2.json"));
    faster["build"] = nlohmann::json::parse(read_file(kRecords + "gcc_team2.json"))["build"];
    std::ofstream(dir + "/clang_team2.json") << faster.dump();
    ProcessResult fleet = run_process(
        {CHECK_PROGRAM, "fleet", "--format", "prometheus", kRecords + "gcc_team2.json", dir + "/clang_team2.json"});
    ASSERT_EQ(fleet.exit_code, 1) << "the slower of two is flagged: " << fleet.err;
    std::ofstream(dir + "/fleet.prom") << fleet.out;
    struct {
        const char* file;
        const char* holds;  // a sample it must have
    } const cases[] = {
        {"run.prom", "factorize_record_info{kind=\"run\"}"},
        {"screen.prom", "factorize_record_info{kind=\"screen\"}"},
        {"fleet.prom", "factorize_fleet_node_flagged{node=\"gcc_team2.json\",group=\"AMD EPYC\",reason=\"divider\",rule=\"peers\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = read_file(dir + "/" + c.file);
        EXPECT_EQ(samples_of(text).count(c.holds), 1u) << text;
        // promtool reads the exposition on standard input: silent and 0 when
        // it is well formed and follows the naming conventions.
        ProcessResult checked = run_process({"/bin/sh", "-c", promtool + " check metrics < " + dir + "/" + c.file});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out + checked.err, "") << "no lint warning";
    }
}

TEST(Monitoring, NodeExporterServesARunsFigures) {
    const std::string exporter = find_program("prometheus-node-exporter");
    const std::string curl = find_program("curl");
    if (exporter.empty() || curl.empty())
        FACTORIZE_SKIP() << "prometheus-node-exporter or curl is not installed: apt-get install prometheus-node-exporter "
                            "curl (tools/install-prerequisites.sh test)";
    for (const std::string& old : clear_leftovers("monitoring_test"))
        fprintf(stderr, "monitoring_test: ended the exporter that a killed earlier run left in %s\n", old.c_str());
    const std::string dir = make_temp_dir();
    const std::string textfiles = dir + "/textfile";
    fs::create_directory(textfiles);
    const std::time_t before = std::time(nullptr);
    ProcessResult run = guided_run(dir, textfiles + "/factorize.prom");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::vector<std::string>{"factorize.prom"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(textfiles)) names.push_back(entry.path().filename());
        return names;
    }()) << "the file alone: no temporary beside it";

    Watchdog watchdog(WATCHDOG_PROGRAM, dir);
    const int port = free_ports(1).front();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ProcessOptions options;
    options.argv = {exporter, "--web.listen-address=" + address, "--collector.disable-defaults",
                    "--collector.textfile", "--collector.textfile.directory=" + textfiles};
    options.env = {{kServiceMark, std::to_string(getpid()) + " " + dir}};
    options.time_limit = 120;
    Child served(options);
    std::string scraped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        ProcessResult got = run_process({curl, "--silent", "--max-time", "5", "http://" + address + "/metrics"});
        if (got.exit_code == 0 && !got.out.empty()) {
            scraped = got.out;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    served.send_signal(SIGTERM);
    served.wait();
    end_processes_of(dir);
    watchdog.disarm();
    ASSERT_FALSE(scraped.empty()) << "node_exporter did not answer on " << address << " within 30 s";

    const std::map<std::string, double> samples = samples_of(scraped);
    auto sample = [&](const std::string& name) {
        const auto found = samples.find(name);
        EXPECT_NE(found, samples.end()) << name << " is not served";
        return found == samples.end() ? -1.0 : found->second;
    };
    EXPECT_EQ(sample("node_textfile_scrape_error"), 0) << "the collector read the file whole";
    EXPECT_EQ(sample("factorize_valid"), 1);
    EXPECT_EQ(sample("factorize_record_info{kind=\"run\"}"), 1);
    // The run ended within the test's own clock's window around it.
    const double end = sample("factorize_end_timestamp_seconds");
    EXPECT_GE(end, static_cast<double>(before));
    EXPECT_LE(end, static_cast<double>(after) + 1);
    // The team of 2 ran on at most 2 CPUs for at most the watch's own span.
    const double running = sample("factorize_time_account_team_seconds{part=\"running\"}");
    EXPECT_GT(running, 0);
    EXPECT_LE(running, 2.0 * static_cast<double>(after - before + 1));
    EXPECT_GT(sample("factorize_divider_remainder_tests_per_second"), 0);
    EXPECT_GT(sample("factorize_divider_cycles_per_remainder_test"), 0);
}

}  // namespace
