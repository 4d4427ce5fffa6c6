// The figures a site's monitoring reads: every exposition factorize_check
// writes (a guided run's, a screen's, a fleet's) passes Debian's promtool,
// and Debian's node_exporter, started here on 127.0.0.1 with its textfile
// collector alone, serves a real run's figures from the file watch wrote.
// The exporter is ended by the test, and by a watchdog if the test is
// killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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

// Returns promtool's input series for an exposition served as instance:
// every sample held from time 0 to days, a sample a day. promtool's clock
// starts at 1970: a time of day is moved back by shift seconds, which the
// rules, all of them differences of times, do not see.
std::string input_series(const std::string& exposition, const std::string& instance, int days, double shift) {
    std::string out;
    for (auto [sample, value] : samples_of(exposition)) {
        const size_t brace = sample.find('{');
        const std::string name = sample.substr(0, brace);
        if (name.size() > 18 && name.compare(name.size() - 18, 18, "_timestamp_seconds") == 0) value -= shift;
        std::string labels = brace == std::string::npos ? "" : sample.substr(brace + 1, sample.size() - brace - 2);
        labels += std::string(labels.empty() ? "" : ",") + "instance=\"" + instance + "\"";
        char number[64];
        snprintf(number, sizeof number, "%.17g", value);
        out += "      - series: '" + name + "{" + labels + "}'\n        values: '" + number + "x" +
               std::to_string(days) + "'\n";
    }
    return out;
}

// The alerting rules shipped beside the export, tested by promtool on the
// figures factorize_check itself exported: a fleet whose nodes are binned
// apart with one node 20 % slower fires for that node alone, a fleet in line
// for none; a node whose last screen ended over 9 days before the
// evaluation is stale, the same renewed 4 days later is not; a node whose
// screen is not valid fires.
TEST(Monitoring, TheAlertingRulesFireOnWhatTheyWatch) {
    const std::string promtool = find_program("promtool");
    if (promtool.empty()) FACTORIZE_SKIP() << "promtool is not installed: apt-get install prometheus (tools/install-prerequisites.sh test)";
    const std::string dir = make_temp_dir();
    // Ten nodes binned up to 3 % apart; cn03's divider 20 % below them.
    const nlohmann::json base = nlohmann::json::parse(read_file(kRecords + "gcc_team2.json"));
    const double binned[] = {1.0, 1.012, 0.985, 1.03, 0.97, 1.006, 0.992, 1.021, 0.978, 1.0};
    for (const char* fleet : {"slow", "in_line"}) {
        fs::create_directories(dir + "/" + fleet);
        for (int n = 0; n < 10; ++n) {
            nlohmann::json r = base;
            const double f = binned[n] * (std::string(fleet) == "slow" && n == 3 ? 0.8 : 1.0);
            nlohmann::json samples = nlohmann::json::array();
            for (int i = 0; i < 300; ++i) samples.push_back(5e8 * f * (1 + 0.01 * ((i * 37) % 11 - 5) / 5));
            r["timeline"]["per_core_rate"]["sample_rate"] = samples;
            r["per_core"]["sustained_rate"] = 5e8 * f;
            r["per_core"]["wall_clock_sustained_rate"] = 5e8 * f;
            r["host"]["slurm"] = {{"job_id", "7"}, {"node_name", "cn0" + std::to_string(n)}};
            std::ofstream(dir + "/" + fleet + "/cn0" + std::to_string(n) + ".json") << r.dump();
        }
    }
    const ProcessResult slow = run_process({CHECK_PROGRAM, "fleet", "--format", "prometheus", dir + "/slow"});
    ASSERT_EQ(slow.exit_code, 1) << slow.err;
    const ProcessResult in_line = run_process({CHECK_PROGRAM, "fleet", "--format", "prometheus", dir + "/in_line"});
    ASSERT_EQ(in_line.exit_code, 0) << in_line.err;
    ProcessResult screen = run_process({CHECK_PROGRAM, "screen", "--seconds", "0.5", "--prometheus", dir + "/screen.prom"});
    ASSERT_EQ(screen.exit_code, 0) << screen.err;
    const std::string fresh = read_file(dir + "/screen.prom");
    const double end = samples_of(fresh).at("factorize_end_timestamp_seconds");
    // The same node's figures renewed 4 days later; and, made, a screen
    // that did not complete.
    char later[64];
    snprintf(later, sizeof later, "%.17g", end + 4 * 86400);
    const std::string renewed = std::regex_replace(fresh, std::regex("\nfactorize_end_timestamp_seconds [^\n]*"),
                                                   std::string("\nfactorize_end_timestamp_seconds ") + later);
    const std::string invalid = std::regex_replace(fresh, std::regex("\nfactorize_valid 1"), "\nfactorize_valid 0");
    ASSERT_NE(invalid, fresh);
    ASSERT_NE(renewed, fresh);
    // The screen's end falls on promtool's second day; the rules are
    // evaluated on its eleventh, over 9 days later.
    const double shift = (std::floor(end / 86400) - 1) * 86400;
    const int days = 11;
    const std::string at = std::to_string(days) + "d";
    auto series = [&](const std::string& exposition, const char* instance) {
        return input_series(exposition, instance, days, shift);
    };
    const std::string tests =
        "rule_files: ['" + std::string(SOURCE_DIR) + "/tools/prometheus/factorize_ZOVE.rules.yml']\n"
        "evaluation_interval: 1d\n"
        "tests:\n"
        "  - interval: 1d\n"
        "    input_series:\n" +
        series(slow.out, "fleet-slow") + series(in_line.out, "fleet-in-line") + series(fresh, "old") +
        series(renewed, "renewed") + series(invalid, "invalid") +
        "    alert_rule_test:\n"
        "      - eval_time: " + at + "\n"
        "        alertname: FactorizeNodeFlagged\n"
        "        exp_alerts:\n"
        "          - exp_labels: {severity: warning, instance: fleet-slow, node: cn03, group: AMD EPYC, reason: divider, rule: peers}\n"
        "            exp_annotations:\n"
        "              summary: 'cn03 divides slower (divider, flagged by peers)'\n"
        "              description: 'factorize_check fleet flagged cn03 of group AMD EPYC: reason divider, rule peers. Run "
        "factorize_check fleet on the results for its figures and why.'\n"
        "      - eval_time: " + at + "\n"
        "        alertname: FactorizeRunInvalid\n"
        "        exp_alerts:\n"
        "          - exp_labels: {severity: warning, instance: invalid}\n"
        "            exp_annotations:\n"
        "              summary: 'invalid: the last factorize_ZOVE run or screen is not valid'\n"
        "              description: 'Its output did not verify (a wrong factorization, a number missing or twice) or its "
        "screen did not complete: run factorize_check verify on its log.'\n";
    // promtool states each alert it got: the stale ones are the old screen
    // and the invalid one (of the same age), not the renewed one.
    // The stale alert's words hold its age in Prometheus's own words: its
    // firing is checked on the ALERTS series, the old screen and the invalid
    // one (of the same age), not the renewed one.
    const std::string stale =
        "    promql_expr_test:\n"
        "      - expr: ALERTS{alertname=\"FactorizeFiguresStale\"}\n"
        "        eval_time: " + at + "\n"
        "        exp_samples:\n"
        "          - labels: 'ALERTS{alertname=\"FactorizeFiguresStale\",alertstate=\"firing\",instance=\"invalid\",severity=\"info\"}'\n"
        "            value: 1\n"
        "          - labels: 'ALERTS{alertname=\"FactorizeFiguresStale\",alertstate=\"firing\",instance=\"old\",severity=\"info\"}'\n"
        "            value: 1\n";
    std::ofstream(dir + "/tests.yml") << tests + stale;
    ProcessResult tested = run_process({promtool, "test", "rules", dir + "/tests.yml"});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("SUCCESS"), std::string::npos) << tested.out << tested.err;
}

}  // namespace
