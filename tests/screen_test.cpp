// factorize_check screen: a short screen of this machine's cores. It says
// plainly that it is a screen, its record has the layout fleet reads (a
// divider's figure by CPU time with samples for its interval, a wall clock's
// figure, a time account), fleet names screens as screens, and a screen is
// never set against a run of the benchmark.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hardware.hpp"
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

// What a screen and plan say of the divider is what a run measures, and
// what the vendor publishes: the screen's cycles within 15 % of the
// published figure; the screen's rate and plan's within 5 % of a run of
// the timed test range, one member on one core, by CPU time.
//
// A VM's divider wanders with its host: five one-second screens here gave
// 10.4 to 10.9 cycles on a quiet afternoon and 11.3 to 14.8 an hour later,
// from one second to the next. So each of the three is set against the
// test's own loop of divisions, timed just before and just after it, and a
// try counts only as far as that loop held still: the try whose loop moved
// least is judged, and the loop itself is held to the vendor's figure: its
// cycles by the test's own chain timed around each of its divisions.
// Measured here (Intel Xeon VM, 10 cycles published), beside a whole run
// of the benchmark: the own loop 10.04 cycles, moving 0.9 to 1.9 % within
// a try; the screen 10.47 to 10.55 cycles; over the own loop, the screen
// 0.95, the run 0.91 to 0.98 and plan 0.90 to 0.96 (the message and the
// test's recorded property give each try).
TEST(Screen, DividesAtThePublishedRateAndAsARunDoes) {
    const std::optional<double> published = published_cycles();
    if (!published) FACTORIZE_SKIP() << "no published divider figure for this processor in the test's table";
    ASSERT_TRUE(own_cycles() && own_division_rate()) << "x86-64 has the chain and divq";
    const std::string dir = make_temp_dir();
    struct Try {
        double loop_moved = INFINITY;  // the own loop's largest over its smallest, less 1
        double loop_rate = 0;          // the own loop's median
        double own_cycles = 0;         // the own loop's cycles, by the own chain timed around each division
        double screen = 0, run = 0, plan = 0;  // each over the own loop around it
        double screen_cycles = 0;
        // How far the try lies beyond the bounds below (0 within them);
        // the own loop cannot see a dip during the screen or the run alone.
        double beyond() const {
            const double within = 0.05 + loop_moved;
            return std::max({std::fabs(screen / run - 1) - within, std::fabs(plan / run - 1) - within,
                             std::fabs(run - 1) - 0.12, 0.0});
        }
    } best;
    std::string tries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double cycles_here = *own_cycles();
        std::vector<double> loop = {*own_division_rate()};
        ASSERT_EQ(run_process({CHECK_PROGRAM, "screen", "--seconds", "1", "--force", "--out", dir + "/s.json"}).exit_code, 0);
        loop.push_back(*own_division_rate());
        ProcessOptions run;
        run.argv = {CHECK_PROGRAM, "watch", "--force", "--range", "100000000..100000039", dir + "/run.log", "--",
                    TIMED_RANGE_PROGRAM};
        run.env = {{"OMP_NUM_THREADS", "1"}, {"FACTORIZE_PYTHON", "/nonexistent/python"}};
        ASSERT_EQ(run_process(run).exit_code, 0);
        loop.push_back(*own_division_rate());
        const ProcessResult plan = run_process({CHECK_PROGRAM, "plan", "--json", "1"});
        ASSERT_EQ(plan.exit_code, 0) << plan.err;
        loop.push_back(*own_division_rate());
        const nlohmann::json screen = nlohmann::json::parse(read_file(dir + "/s.json"));
        const nlohmann::json timed = nlohmann::json::parse(read_file(dir + "/run.json"));
        Try t;
        t.own_cycles = cycles_here;
        const double screen_rate = screen["per_core"]["sustained_rate"].get<double>();
        t.screen = screen_rate / ((loop[0] + loop[1]) / 2);
        t.run = timed["per_core"]["sustained_rate"].get<double>() / ((loop[1] + loop[2]) / 2);
        t.plan = nlohmann::json::parse(plan.out)["division_rate"].get<double>() / ((loop[2] + loop[3]) / 2);
        t.screen_cycles = screen["clock"]["estimate_hz"].get<double>() / screen_rate;
        t.loop_moved = *std::max_element(loop.begin(), loop.end()) / *std::min_element(loop.begin(), loop.end()) - 1;
        std::sort(loop.begin(), loop.end());
        t.loop_rate = (loop[1] + loop[2]) / 2;
        tries += "own loop moved " + std::to_string(t.loop_moved) + ", own cycles " + std::to_string(t.own_cycles) +
                 ", screen " + std::to_string(t.screen_cycles) + " cycles; over the own loop: screen " +
                 std::to_string(t.screen) + ", run " + std::to_string(t.run) + ", plan " + std::to_string(t.plan) + "; ";
        // The try that lies least beyond the bounds, then whose loop moved
        // least; a try within them ends the tries.
        if (attempt == 0 || t.beyond() < best.beyond() ||
            (t.beyond() == best.beyond() && t.loop_moved < best.loop_moved))
            best = t;
        if (best.beyond() == 0 && best.loop_moved < 0.02) break;
    }
    RecordProperty("tries", tries);
    EXPECT_NEAR(best.own_cycles, *published, 0.15 * *published) << "the test's own loop, " << tries;
    EXPECT_NEAR(best.screen_cycles, *published, 0.15 * *published) << tries;
    // Within 5 %, and as much again as the own loop itself moved in that
    // try: beside a second CI run no try held still (the stillest moved
    // 2.9 % and 10.9 %, plan against the run 5.4 % and 7.3 % apart). A try
    // whose own loop held still may still hold a dip of the host's during
    // the screen or the run (here a run 5.4 % below a loop that moved
    // 0.7 %), so the best of three tries is judged: a figure that is wrong
    // misses in all three.
    const double within = 0.05 + best.loop_moved;
    EXPECT_NEAR(best.screen / best.run, 1, within) << "the screen against the run, " << tries;
    EXPECT_NEAR(best.plan / best.run, 1, within) << "plan against the run, " << tries;
    EXPECT_NEAR(best.run, 1, 0.12) << "the benchmark's loop against a loop of divisions alone, " << tries;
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
