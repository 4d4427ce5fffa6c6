// factorize_check screen: a short screen of this machine's cores. It says
// plainly that it is a screen, its record has the layout fleet reads (a
// divider's figure by CPU time with samples for its interval, a wall clock's
// figure, a time account), fleet names screens as screens, and a screen is
// never set against a run of the benchmark.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;

const char kScreenSays[] = "a screen, not a run of the benchmark";

TEST(Screen, SaysItIsAScreenAndFleetReadsIt) {
    const std::string dir = make_temp_dir();
    const std::string record = dir + "/node-screen.json";
    ProcessResult screened = run_process({CHECK_PROGRAM, "screen", "--seconds", "0.5", "--out", record});
    ASSERT_EQ(screened.exit_code, 0) << screened.err;
    EXPECT_NE(screened.out.find(kScreenSays), std::string::npos) << screened.out;
    EXPECT_NE(screened.out.find("divider, per core:"), std::string::npos) << screened.out;
    const nlohmann::json r = nlohmann::json::parse(read_file(record));
    EXPECT_EQ(r["made_by"], "factorize_check screen");
    EXPECT_NE(r["screen"]["what"].get<std::string>().find(kScreenSays), std::string::npos);
    const size_t cores = r["screen"]["cores"].size();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, std::thread::hardware_concurrency());
    EXPECT_EQ(r["result"]["team"], cores);
    EXPECT_GT(r["per_core"]["sustained_rate"].get<double>(), 0);
    EXPECT_GT(r["per_core"]["wall_clock_sustained_rate"].get<double>(), 0);
    EXPECT_GE(r["timeline"]["per_core_rate"]["sample_rate"].size(), 2 * cores) << "a sample each 50 ms of CPU";
    EXPECT_TRUE(r["time_account"]["measured"].get<bool>());
    // The record's divisions are counted as made: each core's figure is its
    // tests over its CPU seconds, and the node's is theirs together.
    double tests = 0, seconds = 0;
    for (const nlohmann::json& core : r["screen"]["cores"]) {
        tests += core["remainder_tests"].get<double>();
        seconds += core["cpu_seconds"].get<double>();
    }
    EXPECT_NEAR(r["per_core"]["sustained_rate"].get<double>(), tests / seconds, 1e-6 * tests / seconds);

    ProcessResult fleet = run_process({CHECK_PROGRAM, "fleet", record});
    ASSERT_EQ(fleet.exit_code, 0) << fleet.err;
    EXPECT_EQ(fleet.out.rfind("fleet: screens, not runs of the benchmark: 1 node", 0), 0u) << fleet.out;
    // A screen and a run are never peers.
    ProcessResult mixed = run_process({CHECK_PROGRAM, "fleet", record, std::string(FIXTURES_DIR) + "/records/gcc_team2.json"});
    EXPECT_EQ(mixed.exit_code, 2);
    EXPECT_NE(mixed.err.find("is a screen and"), std::string::npos) << mixed.err;
}

// The divider's figure for this machine's processor as its vendor
// publishes it: cycles per independent 64-bit division whose quotient fits
// in 32 bits. Nothing for a processor the table does not know.
std::optional<double> published_cycles() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, vendor;
    int family = -1, model = -1;
    while (std::getline(cpuinfo, line) && (vendor.empty() || family < 0 || model < 0)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = line.substr(colon + 2);
        if (key == "vendor_id") vendor = value;
        else if (key == "cpu family") family = std::stoi(value);
        else if (key == "model") model = std::stoi(value);
    }
    if (vendor == "AuthenticAMD" && (family == 0x19 || family == 0x1A)) return 7;  // Zen 3, 4 and 5
    if (vendor != "GenuineIntel" || family != 6) return std::nullopt;
    for (int skylake : {78, 85, 94, 142, 158, 165, 166})  // Skylake to Comet Lake, and their servers
        if (model == skylake) return 21;
    for (int ice_lake_on : {106, 108, 125, 126, 140, 141, 143, 151, 154, 167, 170, 172, 173, 174, 183, 186, 191, 207})
        if (model == ice_lake_on) return 10;  // Ice Lake and every core since
    return std::nullopt;
}

// What a screen and plan say of the divider is what a run measures, and
// what the vendor publishes: the screen's cycles within 15 % of the
// published figure; the screen's rate and plan's within 5 % of a run of
// the timed test range, one member on one core, by CPU time. The VM's
// speed wanders by a few per cent between moments, so the closest of three
// tries counts. Measured here (Intel Xeon VM, Rocket Lake's core, 10
// cycles published): the screen 10.1 to 10.5 cycles; the screen against
// the run 0.95 to 1.00, plan against it 0.93 to 0.98.
TEST(Screen, DividesAtThePublishedRateAndAsARunDoes) {
    const std::optional<double> published = published_cycles();
    if (!published) FACTORIZE_SKIP() << "no published divider figure for this processor in the test's table";
    const std::string dir = make_temp_dir();
    double screen_off = 0, plan_off = 0, cycles = 0;
    std::string tries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(run_process({CHECK_PROGRAM, "screen", "--seconds", "1", "--force", "--out", dir + "/s.json"}).exit_code, 0);
        ProcessOptions run;
        run.argv = {CHECK_PROGRAM, "watch", "--force", "--range", "100000000..100000039", dir + "/run.log", "--",
                    TIMED_RANGE_PROGRAM};
        run.env = {{"OMP_NUM_THREADS", "1"}, {"FACTORIZE_PYTHON", "/nonexistent/python"}};
        ASSERT_EQ(run_process(run).exit_code, 0);
        const ProcessResult plan = run_process({CHECK_PROGRAM, "plan", "--json", "1"});
        ASSERT_EQ(plan.exit_code, 0) << plan.err;
        const nlohmann::json screen = nlohmann::json::parse(read_file(dir + "/s.json"));
        const nlohmann::json timed = nlohmann::json::parse(read_file(dir + "/run.json"));
        const double screen_rate = screen["per_core"]["sustained_rate"].get<double>();
        const double run_rate = timed["per_core"]["sustained_rate"].get<double>();
        const double plan_rate = nlohmann::json::parse(plan.out)["division_rate"].get<double>();
        const double c = screen["clock"]["estimate_hz"].get<double>() / screen_rate;
        tries += "cycles " + std::to_string(c) + ", screen/run " + std::to_string(screen_rate / run_rate) +
                 ", plan/run " + std::to_string(plan_rate / run_rate) + "; ";
        const double worst = std::max(std::fabs(screen_rate / run_rate - 1), std::fabs(plan_rate / run_rate - 1));
        if (attempt == 0 || worst < std::max(std::fabs(screen_off), std::fabs(plan_off))) {
            screen_off = screen_rate / run_rate - 1;
            plan_off = plan_rate / run_rate - 1;
            cycles = c;
        }
        if (worst < 0.05) break;
    }
    EXPECT_NEAR(cycles, *published, 0.15 * *published) << tries;
    EXPECT_NEAR(screen_off, 0, 0.05) << tries;
    EXPECT_NEAR(plan_off, 0, 0.05) << tries;
}

TEST(Screen, KeepsARecordThatExists) {
    const std::string dir = make_temp_dir();
    const std::string record = dir + "/kept.json";
    std::ofstream(record) << "an earlier screen\n";
    ProcessResult screened = run_process({CHECK_PROGRAM, "screen", "--seconds", "0.2", "--out", record});
    EXPECT_EQ(screened.exit_code, 2);
    EXPECT_NE(screened.err.find("--force"), std::string::npos) << screened.err;
    EXPECT_EQ(read_file(record), "an earlier screen\n");
}

}  // namespace
