// factorize_check screen: a short screen of this machine's cores. It says
// plainly that it is a screen, its record has the layout fleet reads (a
// divider's figure by CPU time with samples for its interval, a wall clock's
// figure, a time account), fleet names screens as screens, and a screen is
// never set against a run of the benchmark.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"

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
