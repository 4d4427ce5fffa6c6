// factorize_check fleet: made runs of made nodes, each set against its
// group's median. A slower divider is named with its clock; a job slowed by
// a quota, a neighbour or the hypervisor while its divider is in line is
// named with the time account's cause; nodes within the tolerance are not
// flagged; the flagged come first, worst first, in every format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host/probe.hpp"
#include "host/slurm.hpp"
#include "analysis/drain.hpp"
#include "analysis/fleet.hpp"
#include "present/render.hpp"
#include "record/record_file.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
using namespace factorize;

// Returns a made run of node: numbers that divide at rate, by the CPU
// time, and a job that got wall_share of that by the wall clock.
FleetRun made_run(const std::string& node, const std::string& group, double rate, double wall_share = 1.0) {
    FleetRun run;
    run.file = "/results/" + node + ".json";
    run.group = group;
    run.view.name = node + ".json";
    run.view.node = node;
    run.view.team = 2;
    std::vector<double> samples;
    for (int i = 0; i < 200; ++i) samples.push_back(rate * (1 + 0.002 * ((i * 37) % 11 - 5)));  // ±1 %
    run.view.samples = {samples};
    run.view.divider_rate = rate;
    run.view.whole_run_rate = rate;
    run.view.wall_clock_rate = rate * wall_share;
    run.view.clock_hz = 3.5e9;
    return run;
}

// Gives a run a time account over 100 s in which the team got got CPUs
// and cause took taken CPUs' worth.
void account(FleetRun& run, double got, const char* cause, double taken) {
    AccountCpus cpus;
    cpus.got = got;
    for (const TimePart& c : kTimeParts)
        if (c.outside) cpus.taken[c.name] = 0;
    if (*cause) cpus.taken[cause] = taken;
    run.view.account = cpus;
}

const FleetNode& node_named(const FleetTable& table, const std::string& name) {
    for (const FleetNode& n : table.nodes)
        if (n.node == name) return n;
    static FleetNode none;
    ADD_FAILURE() << "no node " << name;
    return none;
}

TEST(Fleet, FlagsTheSlowNodesWithTheirCause) {
    std::vector<FleetRun> runs;
    // Healthy peers binned apart (-2 % to +2 %, as processors of one model
    // are), enough of them that the slow ones do not move the medians.
    for (int i = 0; i < 9; ++i) runs.push_back(made_run("a" + std::to_string(i), "EPYC", 5e8 * (1 + 0.005 * (i - 4))));
    runs.push_back(made_run("slowdiv", "EPYC", 4.5e8, 1.0));
    runs.back().view.clock_hz = 3.1e9;
    runs.push_back(made_run("quota", "EPYC", 5e8, 0.5));
    account(runs.back(), 1.0, "throttled", 1.0);
    runs.back().view.quota_text = "a CPU quota of 1 CPU";
    runs.push_back(made_run("neighbour", "EPYC", 5e8, 0.7));
    account(runs.back(), 1.4, "waiting_for_other_processes", 0.6);
    runs.push_back(made_run("noaccount", "EPYC", 5e8, 0.8));
    // Both: a slower divider, and a quota that took more still.
    runs.push_back(made_run("both", "EPYC", 4.5e8, 0.5));
    account(runs.back(), 1.0, "throttled", 1.0);
    runs.push_back(made_run("within", "EPYC", 5e8 * 0.97, 1.0));
    // Another processor: its own peers, its own median.
    runs.push_back(made_run("x0", "Xeon", 3.5e8));
    runs.push_back(made_run("x1", "Xeon", 3.5e8));
    const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance);

    struct {
        const char* node;
        const char* verdict;
        const char* why;     // a part of it
        const char* reason;  // the one word a monitoring label and a drain carry
    } const cases[] = {
        // The divider itself, and its clock, lower than its peers'.
        {"slowdiv", "slower", "the divider itself: its clock 3.10 GHz against the group's 3.50 GHz", "divider"},
        // The divider in line, the job slower: the time account says why.
        {"quota", "slower", "throttled by the CPU quota (1.00 CPUs' worth), a CPU quota of 1 CPU", "cpu_quota"},
        {"neighbour", "slower", "other processes held its CPUs", "other_processes"},
        {"noaccount", "slower", "no time account in its records to say why", "no_account"},
        {"both", "slower", "the divider itself, at the group's clock (3.50 GHz); and a job got less of the node: the team "
                           "got 1.00 CPUs for 2 members: throttled by the CPU quota", "divider"},
        // Within the tolerance, on either figure: not flagged.
        {"within", "in line", "", ""},
        {"a0", "in line", "", ""},
        // 3.5e8 is slow only beside another processor, which is no peer.
        {"x0", "in line", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const FleetNode& n = node_named(table, c.node);
        EXPECT_EQ(n.verdict, c.verdict) << n.why;
        EXPECT_NE(n.why.find(c.why), std::string::npos) << n.why;
        EXPECT_EQ(n.reason, c.reason);
        EXPECT_EQ(n.flagged, std::string(c.verdict) == "slower");
    }
    // The flagged first, worst first: both 55 % (a slower divider and half
    // of it), the quota half, the neighbour 30 %, no account 20 %, 10 %.
    ASSERT_GE(table.nodes.size(), 5u);
    EXPECT_EQ(table.nodes[0].node, "both");
    EXPECT_EQ(table.nodes[1].node, "quota");
    EXPECT_EQ(table.nodes[2].node, "neighbour");
    EXPECT_EQ(table.nodes[3].node, "noaccount");
    EXPECT_EQ(table.nodes[4].node, "slowdiv");
    ASSERT_EQ(table.groups.size(), 2u);
    EXPECT_EQ(table.groups[0].flagged, 5u);
    EXPECT_NEAR(*table.groups[0].divider_median, 5e8, 5e8 * 0.001) << "the mean of the median node's numbers";
}

// A group whose records differ in build is no group of peers: the fleet
// says so beside it and judges none of its nodes, however far apart; a
// group alike beside it is judged as ever.
TEST(Fleet, AGroupWhoseBuildsDifferIsSaidAndNotJudged) {
    std::vector<FleetRun> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(made_run("g" + std::to_string(i), "EPYC", 5e8));
        runs.back().view.build = "sha-gcc";
        runs.back().view.build_brief = "GCC 12.2, libgomp";
    }
    runs.push_back(made_run("clang", "EPYC", 6e8));
    runs.back().view.build = "sha-clang";
    runs.back().view.build_brief = "Clang 14.0, libomp";
    runs.push_back(made_run("slow", "EPYC", 4e8));
    runs.back().view.build = "sha-gcc";
    runs.back().view.build_brief = "GCC 12.2, libgomp";
    for (int i = 0; i < 4; ++i) runs.push_back(made_run("x" + std::to_string(i), "Xeon", 3.5e8));
    runs.push_back(made_run("xslow", "Xeon", 3e8));
    const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance);
    ASSERT_EQ(table.groups.size(), 2u);
    EXPECT_EQ(table.groups[0].not_alike, "build: 2 builds (Clang 14.0, libomp; GCC 12.2, libgomp)");
    EXPECT_EQ(table.groups[1].not_alike, "");
    for (const char* name : {"clang", "slow", "g0"}) {
        const FleetNode& n = node_named(table, name);
        EXPECT_EQ(n.verdict, "not judged") << name;
        EXPECT_FALSE(n.flagged) << name;
        EXPECT_EQ(n.reason, "not_alike") << name;
    }
    EXPECT_TRUE(node_named(table, "xslow").flagged) << "the group alike is judged";
    EXPECT_NE(render_fleet_text(table).find("no: its records differ in build: 2 builds"), std::string::npos)
        << render_fleet_text(table);
}

// Returns the mean of a record's per-number rates.
double base_mean(const nlohmann::json& record) {
    double sum = 0;
    const auto& rates = record["timeline"]["per_core_rate"]["sample_rate"];
    for (const auto& rate : rates) sum += rate.get<double>();
    return sum / static_cast<double>(rates.size());
}

// Returns a run of node made on a date, YYYY-MM-DD, at noon UTC.
FleetRun dated_run(const std::string& node, const std::string& group, double rate, const std::string& date) {
    FleetRun run = made_run(node, group, rate);
    run.file = "/results/" + date + "/" + node + ".json";
    struct tm t {};
    strptime((date + " 12:00:00").c_str(), "%Y-%m-%d %H:%M:%S", &t);
    run.view.end_unix_seconds = static_cast<double>(timegm(&t));
    return run;
}

// Each node against its own past: a fleet that lost 6 % together moves its
// group's median with it, and every node of it is flagged against its own
// first date; a node that declined a per cent a month is flagged once the
// sum passes the tolerance; a node of one date is new; --since sets the
// date the history starts from.
TEST(Fleet, EachNodeIsSetAgainstItsOwnPast) {
    std::vector<FleetRun> runs;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "e" + std::to_string(i);
        runs.push_back(dated_run(name, "EPYC", 5e8, "2026-11-13"));
        runs.push_back(dated_run(name, "EPYC", 5e8 * 0.94, "2026-12-13"));
    }
    runs.push_back(dated_run("fresh", "EPYC", 5e8 * 0.94, "2026-12-13"));
    const char* months[] = {"2026-06-13", "2026-07-13", "2026-08-13", "2026-09-13",
                            "2026-10-13", "2026-11-13", "2026-12-13"};
    for (int i = 0; i < 6; ++i)
        for (int m = 0; m < 7; ++m) runs.push_back(dated_run("x" + std::to_string(i), "Xeon", 3.5e8, months[m]));
    for (int m = 0; m < 7; ++m) runs.push_back(dated_run("decline", "Xeon", 3.5e8 * (1 - 0.01 * m), months[m]));

    struct {
        const char* context;
        std::string since;
        const char* node;
        bool flagged;
        const char* reason;
        const char* why;  // a part of it
    } const cases[] = {
        {"the whole group lost 6 %", "", "e3", true, "own_past",
         "slower than its own past: -6.00 % [-6.", },
        {"a node of one date", "", "fresh", false, "", ""},
        {"a per cent a month for six months", "", "decline", true, "divider", "and slower than its own past: -6."},
        {"its peers stable", "", "x0", false, "", ""},
        // Since September it lost 3 %: still 6 % below its peers, but not
        // beyond the tolerance against its own past.
        {"the decline since September only", "2026-09-20", "decline", true, "divider", "at the group's clock (3.50 GHz)"},
        {"since a date before any record: its first", "2020-01-01", "e3", true, "own_past", "since 2026-11-13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance, c.since);
        EXPECT_TRUE(table.histories);
        const FleetNode& n = node_named(table, c.node);
        EXPECT_EQ(n.flagged, c.flagged) << n.verdict << ": " << n.why;
        EXPECT_EQ(n.reason, c.reason) << n.why;
        EXPECT_NE(n.why.find(c.why), std::string::npos) << n.why;
        EXPECT_EQ(n.history.has_value(), std::string(c.node) != "fresh");
        if (c.since == "2026-09-20") {
            EXPECT_EQ(n.history->since, "2026-09-13");
            EXPECT_NEAR(*n.history->change, 0.94 / 0.97 - 1, 0.002);
            EXPECT_EQ(n.why.find("own past"), std::string::npos) << n.why;
        }
        if (std::string(c.node) == "e3") {
            EXPECT_NEAR(*n.divider, 5e8 * 0.94, 5e8 * 0.001) << "its figure is its latest date's, not the two together";
            EXPECT_NEAR(*n.divider_change, 0, 0.001) << "in line with its group, which moved with it";
            EXPECT_EQ(n.history->latest, "2026-12-13");
        }
        const std::string text = render_fleet_text(table);
        EXPECT_NE(text.find("new (one date): fresh"), std::string::npos) << text;
    }
}

// A results directory kept month after month, as a site keeps it: five
// nodes binned a few per cent apart, one of which lost 10 % in December. The
// command flags it against its peers and its own past and says so in every
// form, the JSON carries each date, and the history picture names it with
// both rules.
TEST(FleetHistory, AResultsDirectoryOverMonthsGivesEachNodesHistory) {
    const std::string dir = make_temp_dir();
    const nlohmann::json base = nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/accounted_run.json"));
    const char* months[] = {"2026-10-13", "2026-11-13", "2026-12-13"};
    const double binned[] = {1.0, 1.02, 0.98, 1.01, 0.985};
    for (int n = 0; n < 5; ++n)
        for (int m = 0; m < 3; ++m) {
            nlohmann::json r = base;
            const double f = binned[n] * (n == 2 && m == 2 ? 0.9 : 1.0);
            for (auto& rate : r["timeline"]["per_core_rate"]["sample_rate"]) rate = rate.get<double>() * f;
            r["host"]["end_utc"] = std::string(months[m]) + "T12:00:00Z";
            r["host"]["slurm"] = {{"node_name", "cn0" + std::to_string(n)}};
            std::ofstream(dir + "/cn0" + std::to_string(n) + "-" + months[m] + ".json") << r.dump();
        }
    nlohmann::json fresh = base;
    fresh["host"]["end_utc"] = "2026-12-13T12:00:00Z";
    fresh["host"]["slurm"] = {{"node_name", "cn09"}};
    std::ofstream(dir + "/cn09.json") << fresh.dump();

    const ProcessResult text = run_process({CHECK_PROGRAM, "fleet", dir});
    EXPECT_EQ(text.exit_code, 1) << text.err;
    EXPECT_NE(text.out.find("history: 5 nodes have records of earlier dates, set against their first; new (one date): cn09"),
              std::string::npos)
        << text.out;
    const nlohmann::json table = nlohmann::json::parse(run_process({CHECK_PROGRAM, "fleet", dir, "--format", "json"}).out);
    ASSERT_EQ(table["nodes"][0]["node"], "cn02") << table.dump();
    const nlohmann::json& history = table["nodes"][0]["history"];
    EXPECT_EQ(history["since"], "2026-10-13");
    ASSERT_EQ(history["dates"].size(), 3u);
    EXPECT_NEAR(history["change"].get<double>(), -0.1, 0.002);
    EXPECT_NEAR(history["dates"][1]["change"].get<double>(), 0, 1e-9);
    EXPECT_EQ(table["nodes"][0]["runs"], 3);
    EXPECT_NEAR(table["nodes"][0]["divider"].get<double>(), base_mean(base) * 0.98 * 0.9, 1)
        << "its figure is December's alone";
    EXPECT_EQ(table["nodes"][0]["rule"], "both");
    // Each rule, how far, and on which dates.
    const std::regex flagged_by("peers: divider 11.80 % below the group's median \\(flagged from 5.00 %\\), on "
                                "2026-12-13; own past: 10.00 % slower \\[[0-9.]+ % [0-9.]+ %\\] than on 2026-10-13, "
                                "on 2026-12-13");
    EXPECT_TRUE(std::regex_match(table["nodes"][0]["flagged_by"].get<std::string>(), flagged_by))
        << table["nodes"][0]["flagged_by"];
    for (size_t i = 1; i < table["nodes"].size(); ++i)
        EXPECT_FALSE(table["nodes"][i]["flagged"].get<bool>()) << "binned apart, and healthy: " << table["nodes"][i];
    EXPECT_NE(text.out.find("1 node flagged (1 by both)"), std::string::npos) << text.out;
    const std::string prometheus = run_process({CHECK_PROGRAM, "fleet", dir, "--format", "prometheus"}).out;
    EXPECT_NE(prometheus.find("factorize_fleet_node_own_past_change_ratio{node=\"cn02\""), std::string::npos);
    EXPECT_NE(prometheus.find("{node=\"cn02\",group=\"" + table["nodes"][0]["group"].get<std::string>() +
                              "\",reason=\"divider\",rule=\"both\"} 1"),
              std::string::npos)
        << prometheus;
    if (run_process({"/bin/sh", "-c", "/usr/bin/python3 -c 'import matplotlib'"}).exit_code == 0) {
        const std::string pictures = dir + "/pictures";
        ASSERT_EQ(run_process({CHECK_PROGRAM, "fleet", dir, "--out", pictures}).exit_code, 1);
        const std::string svg = read_file(pictures + "/fleet-history.svg");
        EXPECT_NE(svg.find("Each node against its own past: 5 nodes since their first date"), std::string::npos);
        EXPECT_NE(svg.find(">cn02 (peers and own past)<"), std::string::npos) << "the flagged node is named, with its rules";
        EXPECT_EQ(svg.find(">cn01<"), std::string::npos) << "only the flagged";
    } else if (getenv("CI")) {
        ADD_FAILURE() << "python3-matplotlib is needed in CI";
    }
}

// The divider is flagged only when its whole interval lies beyond the
// tolerance: a node 7 % below its group whose numbers spread so widely that
// the interval reaches back within 5 % is not flagged on the divider; the
// same mean with numbers that agree is.
TEST(Fleet, TheDividerIsFlaggedOnItsIntervalNotItsEstimate) {
    std::vector<FleetRun> runs;
    for (int i = 0; i < 9; ++i) runs.push_back(made_run("a" + std::to_string(i), "EPYC", 5e8));
    // Its wall clock in line with its peers': only the divider is judged.
    runs.push_back(made_run("tight", "EPYC", 4.65e8, 5e8 / 4.65e8));
    runs.push_back(made_run("spread", "EPYC", 4.65e8, 5e8 / 4.65e8));
    // A slow stretch, then a fast one: the same mean, 0.93 of the peers'.
    std::vector<double> stretches;
    for (int i = 0; i < 200; ++i) stretches.push_back(i < 100 ? 5e8 * 0.78 : 5e8 * 1.08);
    runs.back().view.samples = {stretches};
    const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance);
    const FleetNode& tight = node_named(table, "tight");
    const FleetNode& spread = node_named(table, "spread");
    EXPECT_NEAR(*tight.divider_change, -0.07, 0.005);
    EXPECT_NEAR(*spread.divider_change, -0.07, 0.005) << "the same estimate";
    EXPECT_TRUE(tight.flagged) << tight.why;
    EXPECT_LT(*tight.divider_high, -kFleetTolerance) << "its interval lies wholly beyond the tolerance";
    ASSERT_TRUE(spread.divider_high.has_value());
    EXPECT_GT(*spread.divider_high, -kFleetTolerance) << "its interval straddles the tolerance";
    EXPECT_LT(*spread.divider_low, -kFleetTolerance);
    EXPECT_FALSE(spread.flagged) << spread.why;
}

// Several records of one node are one row, its runs resampled together; a
// record whose node is not known is a row of its own, by the record's name.
TEST(Fleet, ANodeIsOneRowWhateverItsRuns) {
    std::vector<FleetRun> runs = {made_run("n1", "g", 5e8), made_run("n1", "g", 5.02e8), made_run("n2", "g", 5e8)};
    // Two records of unknown nodes, of one name in two directories.
    for (const char* dir : {"/a/", "/b/"}) {
        runs.push_back(made_run("unnamed", "g", 5e8));
        runs.back().view.node.reset();
        runs.back().file = std::string(dir) + "unnamed.json";
    }
    const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance);
    ASSERT_EQ(table.nodes.size(), 4u);
    EXPECT_EQ(node_named(table, "n1").runs, 2u);
    ASSERT_TRUE(node_named(table, "n1").interval.has_value());
    EXPECT_EQ(node_named(table, "unnamed.json").runs, 1u) << "not one node of two records";
}

class FleetCommand : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }

    // Writes a copy of a fixture record as node's run, its per-number rates
    // scaled by divider and its wall clock's figure by wall.
    void write(const std::string& node, double divider, double wall) {
        nlohmann::json r = nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/gcc_team2.json"));
        nlohmann::json samples = nlohmann::json::array();
        for (int i = 0; i < 300; ++i) samples.push_back(5e8 * divider * (1 + 0.001 * (i % 7 - 3)));
        r["timeline"]["per_core_rate"]["sample_rate"] = samples;
        r["per_core"]["sustained_rate"] = 5e8 * divider;
        r["per_core"]["wall_clock_sustained_rate"] = 5e8 * divider * wall;
        r["host"]["slurm"] = {{"job_id", "7"}, {"node_name", node}};
        std::ofstream(dir_ + "/" + node + ".json") << r.dump();
    }

    std::string dir_;
};

TEST_F(FleetCommand, NamesTheSlowNodeInEveryFormat) {
    write("cn01", 1.0, 1.0);
    write("cn02", 1.0, 1.0);
    write("cn03", 0.9, 1.0);
    std::ofstream(dir_ + "/cn01.log") << "a log beside the records\n";
    struct {
        const char* format;
        const char* says;
    } const cases[] = {
        {"text", "flagged, worst first\nnode"},
        {"markdown", "| cn03 | AMD EPYC | 1 |"},
        {"csv", "\ncn03,AMD EPYC,1,"},
        {"json", "\"node\": \"cn03\""},
        {"prometheus", "factorize_fleet_node_flagged{node=\"cn03\",group=\"AMD EPYC\",reason=\"divider\",rule=\"peers\"} 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ProcessResult result = run_process({CHECK_PROGRAM, "fleet", dir_, "--format", c.format});
        // 1: a node is flagged, in every format.
        ASSERT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(": 1 file beside the records skipped"), std::string::npos) << result.err;
        // The slow node comes first, before either of its peers.
        EXPECT_LT(result.out.find("cn03"), result.out.find("cn01")) << result.out;
    }
    ProcessResult json = run_process({CHECK_PROGRAM, "fleet", dir_, "--format", "json"});
    const nlohmann::json table = nlohmann::json::parse(json.out);
    EXPECT_EQ(table["nodes"][0]["verdict"], "slower");
    EXPECT_NEAR(table["nodes"][0]["divider_change"]["estimate"].get<double>(), -0.1, 0.002);
    EXPECT_EQ(table["nodes"][1]["verdict"], "in line");
    // The picture: the nodes as points, the flagged one named.
    if (run_process({"/bin/sh", "-c", "/usr/bin/python3 -c 'import matplotlib'"}).exit_code == 0) {
        const std::string pictures = make_temp_dir();
        ProcessResult drawn = run_process({CHECK_PROGRAM, "fleet", dir_, "--out", pictures});
        ASSERT_EQ(drawn.exit_code, 1) << drawn.err;
        const std::string svg = read_file(pictures + "/fleet.svg");
        for (const char* text : {"Fleet: 3 nodes in 1 group, 1 flagged", ">cn03 (peers)<", "divider, by the wall clock"})
            EXPECT_NE(svg.find(text), std::string::npos) << text;
        EXPECT_EQ(svg.find(">cn01<"), std::string::npos) << "only the flagged are named";
        EXPECT_FALSE(read_file(pictures + "/fleet.png").empty());
    } else if (getenv("CI")) {
        ADD_FAILURE() << "Debian's python3-matplotlib is not installed: the fleet's picture is not tested";
    }
    // A wider tolerance lets the 10 % go.
    ProcessResult wide = run_process({CHECK_PROGRAM, "fleet", dir_, "--tolerance", "15"});
    EXPECT_NE(wide.out.find("0 nodes flagged"), std::string::npos) << wide.out;
    EXPECT_EQ(wide.exit_code, 0) << "no node flagged: a healthy fleet";
}

// JUnit XML for CI: the fleet a case a node, the slow one a failure with its
// rule; compare a case a record, a failure only where --fail-on says; both
// valid against the JUnit schema CI systems read (xmllint).
TEST_F(FleetCommand, JunitReportsFailWhatIsFlaggedAndHoldToTheSchema) {
    const std::string xmllint = find_program("xmllint");
    if (xmllint.empty()) FACTORIZE_SKIP() << "xmllint is not installed: apt-get install libxml2-utils";
    const double binned[] = {1.0, 1.012, 0.985, 1.03, 0.97, 1.006, 0.992, 1.021};
    for (int n = 0; n < 8; ++n) write("cn0" + std::to_string(n), binned[n], 1.0);
    write("cn09", 0.8, 1.0);
    struct {
        const char* context;
        std::vector<std::string> args;
        int exit_code;
        const char* failures;  // the document's count
        const char* holds;     // a part of it
    } const cases[] = {
        {"fleet", {"fleet", dir_, "--format", "junit"}, 1, "failures=\"1\"",
         "<testcase classname=\"fleet.AMD EPYC\" name=\"cn09\" time=\"0\">\n      <failure message=\"slower: peers: "
         "divider"},
        {"compare, the gate", {"compare", dir_ + "/cn01.json", dir_ + "/cn09.json", "--format", "junit", "--fail-on", "slower"},
         1, "failures=\"1\"", "type=\"slower\""},
        {"compare, no gate", {"compare", dir_ + "/cn01.json", dir_ + "/cn09.json", "--format", "junit"}, 0,
         "failures=\"0\"", "<system-out>cn09.json against cn01.json: divider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        std::vector<std::string> argv = {CHECK_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(argv);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.out.find(c.failures), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.holds), std::string::npos) << result.out;
        const std::string report = dir_ + "/report.xml";
        std::ofstream(report) << result.out;
        const ProcessResult valid = run_process(
            {xmllint, "--noout", "--schema", std::string(FIXTURES_DIR) + "/junit/junit.xsd", report});
        EXPECT_EQ(valid.exit_code, 0) << valid.err;
    }
}

// The detection command from the command line: a table a fleet, and a
// record it cannot make nodes of refused.
TEST_F(FleetCommand, DetectionMeasuresMadeFleetsAndRefusesWhatIsNoRecord) {
    std::ofstream(dir_ + "/not.json") << "{";
    nlohmann::json bare = nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/gcc_team2.json"));
    bare["timeline"]["per_core_rate"]["sample_rate"] = nlohmann::json::array();
    std::ofstream(dir_ + "/bare.json") << bare.dump();
    const std::string real = std::string(SOURCE_DIR) + "/docs/records/first128-team2.json";
    struct {
        const char* context;
        std::vector<std::string> args;
        int exit_code;
        const char* says;  // in standard output, or standard error where it fails
    } const cases[] = {
        {"a real record", {real, "--nodes", "50", "--sigma", "1", "3", "--format", "markdown"}, 0,
         "| 50 | 3 % | yes | 0 of 1 | 0/1 | n/a | n/a | n/a | n/a | n/a | 0 of 49 |"},
        {"not a record", {dir_ + "/not.json"}, 2, "not.json: not a record"},
        {"no per-number rates", {dir_ + "/bare.json"}, 2, "has no per-number rates to make nodes of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        std::vector<std::string> argv = {CHECK_PROGRAM, "detection"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(argv);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE((c.exit_code == 0 ? result.out : result.err).find(c.says), std::string::npos) << result.out << result.err;
    }
}

// A report of several nodes' runs opens with the fleet: the groups, and the
// nodes with the flagged one marked; a report of one machine's runs has none.
TEST_F(FleetCommand, AReportOfSeveralNodesOpensWithTheFleet) {
    write("cn01", 1.0, 1.0);
    write("cn02", 1.0, 1.0);
    write("cn03", 0.9, 1.0);
    struct {
        const char* context;
        std::vector<std::string> records;
        bool fleet;
    } const cases[] = {
        {"three nodes", {dir_}, true},
        {"records without a node", {std::string(FIXTURES_DIR) + "/records/gcc_team2.json",
                                    std::string(FIXTURES_DIR) + "/records/gcc_team4.json"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const std::string page = make_temp_dir() + "/report.html";
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "report", "--no-pictures", "--out", page};
        options.argv.insert(options.argv.end(), c.records.begin(), c.records.end());
        ProcessResult result = run_process(options);
        ASSERT_EQ(result.exit_code, 0) << "a report is not the fleet's answer: " << result.err;
        const std::string html = read_file(page);
        EXPECT_EQ(html.find("<h2>Fleet</h2>") != std::string::npos, c.fleet);
        if (!c.fleet) continue;
        EXPECT_LT(html.find("<h2>Fleet</h2>"), html.find("<h2>Comparison</h2>"));
        EXPECT_NE(html.find("<tr class=\"flagged\"><td>cn03</td>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<tr class=\"flagged\"><td>cn01</td>"), std::string::npos);
    }
}

TEST_F(FleetCommand, RefusesWhatIsNoFleet) {
    write("cn01", 1.0, 1.0);
    struct {
        const char* context;
        std::vector<std::string> args;
        const char* says;
    } const cases[] = {
        {"a file that is not a record", {std::string(FIXTURES_DIR) + "/records/not_json.txt"}, "not a record: not JSON"},
        {"runs of two ranges", {dir_ + "/cn01.json", std::string(FIXTURES_DIR) + "/records/other_range.json"},
         "a different range"},
        {"an empty directory", {make_temp_dir()}, "fleet: no record among 1 name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        std::vector<std::string> argv = {CHECK_PROGRAM, "fleet"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult result = run_process(argv);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

// A record meant for publication can carry a pseudonym instead of the
// node's name: the same under one key, another under another key, and not
// the name; the fleet names the node by it.
TEST(Fleet, APseudonymStandsForTheNodeStably) {
    const std::string a = node_pseudonym("site key", "cn042");
    // The known answer: printf 'site key\ncn042' | sha256sum, its first 12 digits.
    EXPECT_EQ(a, "node-d6d486e9d383");
    EXPECT_EQ(a, node_pseudonym("site key", "cn042"));
    EXPECT_NE(a, node_pseudonym("site key", "cn043"));
    EXPECT_NE(a, node_pseudonym("another key", "cn042"));
    EXPECT_EQ(a.rfind("node-", 0), 0u);
    EXPECT_EQ(a.size(), 17u);
    EXPECT_EQ(a.find("cn042"), std::string::npos);
    nlohmann::json r = nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/gcc_team2.json"));
    r["host"]["slurm"] = {{"job_id", "1"}, {"node_pseudonym", a}};
    LoadedRecord loaded;
    ASSERT_EQ(load_record("published.json", r.dump(), false, loaded), "");
    EXPECT_EQ(loaded.view.node, a);

    // A record made on the node under the key holds the pseudonym and not
    // the name, anywhere; asked for the name, it holds the name.
    const std::string dir = make_temp_dir();
    for (const bool hostname : {false, true}) {
        SCOPED_TRACE(hostname ? "--hostname" : "a record for publication");
        const std::string out = dir + (hostname ? "/named.json" : "/published.json");
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "screen", "--seconds", "0.3", "--out", out};
        if (hostname) options.argv.push_back("--hostname");
        // No scontrol on PATH: the node's features are not asked for here.
        options.env = {{"SLURM_JOB_ID", "7"}, {"SLURMD_NODENAME", "cn042"}, {"FACTORIZE_NODE_KEY", "site key"},
                       {"PATH", "/nonexistent"}};
        const ProcessResult screened = run_process(options);
        ASSERT_EQ(screened.exit_code, 0) << screened.err;
        const std::string text = read_file(out);
        EXPECT_EQ(text.find("cn042") != std::string::npos, hostname) << text.substr(0, 2000);
        const nlohmann::json made = nlohmann::json::parse(text);
        if (!hostname) {
            EXPECT_EQ(made["host"]["slurm"]["node_pseudonym"], a);
        }
    }
}

// Slurm's own drain: the flagged nodes that are up, undrained and not
// reserved get a drain under this tool's reason; every other node is left
// as it is, and only this tool's drains of nodes now in line are resumed.
TEST(Fleet, DrainsOnlyWhatIsOursToDrainAndResumesOnlyOurOwn) {
    // As scontrol show node -o states them (Slurm 22.05), cut to what matters.
    const std::string shown =
        "NodeName=cn01 Arch=x86_64 CoresPerSocket=1 CPUAlloc=0 AvailableFeatures=zen4,ib ActiveFeatures=zen4,ib "
        "State=IDLE ThreadsPerCore=1 Partitions=batch\n"
        "NodeName=cn02 ActiveFeatures=(null) State=MIXED Partitions=batch\n"
        "NodeName=cn03 ActiveFeatures=(null) State=DOWN* Partitions=batch Reason=Not responding [slurm@2026-12-01T10:00:00]\n"
        "NodeName=cn04 ActiveFeatures=(null) State=IDLE+DRAIN Partitions=batch Reason=disk swap on Monday [root@2026-12-01T10:00:00]\n"
        "NodeName=cn05 ActiveFeatures=(null) State=IDLE+RESERVED Partitions=batch\n"
        "NodeName=cn06 ActiveFeatures=(null) State=IDLE+DRAIN Partitions=batch Reason=factorize_check: divider -9.0% [root@2026-12-01T10:00:00]\n"
        "NodeName=cn07 ActiveFeatures=(null) State=IDLE+DRAIN Partitions=batch Reason=bios update [root@2026-12-01T10:00:00]\n"
        "NodeName=cn08 ActiveFeatures=(null) State=MIXED+DRAIN Partitions=batch Reason=factorize_check: divider -8.0% [root@2026-12-01T10:00:00]\n";
    const std::vector<SlurmNode> nodes = parse_slurm_nodes(shown);
    ASSERT_EQ(nodes.size(), 8u);
    EXPECT_EQ(nodes[0].features, (std::vector<std::string>{"zen4", "ib"}));
    EXPECT_EQ(nodes[3].reason, "disk swap on Monday") << "who and when are Slurm's, not the reason";
    EXPECT_TRUE(nodes[2].down());
    EXPECT_TRUE(nodes[4].reserved);

    std::vector<FleetRun> runs;
    for (int i = 1; i <= 8; ++i) runs.push_back(made_run("cn0" + std::to_string(i), "EPYC", 5e8));
    for (int i = 0; i < 6; ++i) runs.push_back(made_run("peer" + std::to_string(i), "EPYC", 5e8));
    for (int i : {0, 2, 3, 4, 7}) runs[i] = made_run(runs[i].view.node.value(), "EPYC", 4.5e8);  // slower dividers
    runs[1] = made_run("cn02", "EPYC", 5e8, 0.5);  // half of the node by the wall clock
    account(runs[1], 1.0, "throttled", 1.0);
    runs.push_back(made_run("node-0123456789ab", "EPYC", 4.5e8));  // a pseudonym: no node of this Slurm
    const FleetTable table = fleet_of(runs, "host.cpu_model", kFleetTolerance);

    const SlurmActions drained = drains(table, nodes);
    std::vector<std::string> commands;
    for (const std::vector<std::string>& argv : drained.commands) commands.push_back(shell_command(argv));
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "update NodeName=cn01 State=DRAIN Reason=\"factorize_check: divider -10.0%\"",
                            "update NodeName=cn02 State=DRAIN Reason=\"factorize_check: wall clock -50.0% cpu_quota\""}));
    const std::string left = [&] {
        std::string all;
        for (const std::string& line : drained.left) all += line + "\n";
        return all;
    }();
    for (const char* says : {"cn03: left as it is: down (DOWN*: Not responding)",
                             "cn04: left as it is: drained by someone else (disk swap on Monday)",
                             "cn05: left as it is: reserved",
                             "cn08: left as it is: drained already by factorize_check",
                             "node-0123456789ab: left as it is: not a node this Slurm knows"})
        EXPECT_NE(left.find(says), std::string::npos) << says << "\n" << left;

    // Resumed: cn06 alone, ours and in line; cn07 is an administrator's,
    // cn08 is ours but still flagged.
    const SlurmActions resumed = resumes(table, nodes);
    ASSERT_EQ(resumed.commands.size(), 1u);
    EXPECT_EQ(shell_command(resumed.commands[0]), "update NodeName=cn06 State=RESUME");
    ASSERT_EQ(resumed.left.size(), 1u);
    EXPECT_NE(resumed.left[0].find("cn08: stays drained: still flagged"), std::string::npos) << resumed.left[0];

    // A node flagged against its own past is drained under that figure,
    // not under a wall clock in line with its peers.
    FleetNode past;
    past.reason = "own_past";
    past.wall_clock_change = 0.001;
    past.history = FleetHistory{"2026-11-13", "2026-12-13", -0.08, -0.1, -0.06, {}};
    EXPECT_EQ(drain_reason(past), "factorize_check: own past -8.0% since 2026-11-13");

    // A reason stays within its bound and holds nothing a shell or Slurm
    // would take apart.
    FleetNode odd;
    odd.reason = std::string(200, 'q') + "\"$`=";
    odd.wall_clock_change = -0.5;
    const std::string reason = drain_reason(odd);
    EXPECT_LE(reason.size(), kMostReasonBytes);
    EXPECT_EQ(reason.find_first_of("\"$`="), std::string::npos) << reason;
}

}  // namespace
