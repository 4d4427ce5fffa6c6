// The fleet's rules on fleets that differ as real ones do: every node a real
// record whose divider is scaled by a natural factor of its own (processors
// of one model are binned several per cent apart), with noise on every
// per-number rate and a little from run to run, and a few nodes made slower
// by a known drop. What is found is set against the drops the fleet was made
// with, never against fleet's own figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/detection.hpp"
#include "record/record_file.hpp"

namespace {

using namespace factorize;

// Returns the view of a real record among docs/records.
RecordView real_record(const std::string& name) {
    LoadedRecord record;
    const std::string why = read_record(std::string(RECORDS_DIR) + "/" + name, false, record, Reading::kViewsOnly);
    EXPECT_EQ(why, "") << name;
    return record.view;
}

TEST(Detection, FindsSlowNodesAndLeavesHealthyOnesAlone) {
    // A 60-second screen (1686 per-number rates), as a site screens its
    // nodes, and a whole run (3313).
    const RecordView screen = real_record("xeon-screen60.json"), whole_run = real_record("xeon-gcc12.json");
    struct {
        const char* context;
        const RecordView& base;
        size_t nodes;
        double sigma;
        bool history;
        std::vector<double> drops;  // the slow nodes' drops, 2 % of the fleet
        bool all_found;             // every slow node flagged
        bool too_wide;              // the group says its peers cannot judge its spread
    } const cases[] = {
        // A healthy fleet's natural spread is no fault: no node is flagged
        // for lying in the slow half of its group, however wide the group.
        {"σ 3 %, no slow node", screen, 200, 0.03, false, {}, true, true},
        {"σ 5 %, no slow node, with history", screen, 200, 0.05, true, {}, true, true},
        {"σ 0.5 %, no slow node", screen, 200, 0.005, false, {}, true, false},
        // Its peers find what lies beyond the group's own spread.
        {"σ 1 %, nodes 10 % and 20 % slower", screen, 200, 0.01, false, {0.10, 0.20}, true, false},
        // Against its own past a node 8 % slower is found, however its
        // processor was binned.
        {"σ 5 %, nodes 8 % slower, with history", whole_run, 200, 0.05, true, {0.08}, true, true},
        {"σ 1 %, nodes 8 % slower, with history", screen, 200, 0.01, true, {0.08}, true, false},
        // Without a history a wide group says what its peers cannot tell.
        {"σ 5 %, nodes 8 % slower, no history", screen, 200, 0.05, false, {0.08}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        DetectionScenario scenario;
        scenario.nodes = c.nodes;
        scenario.sigma = c.sigma;
        scenario.history = c.history;
        scenario.drops = c.drops;
        scenario.slow_share = c.drops.empty() ? 0 : 0.02;
        scenario.seed = 37;
        const DetectionResult r = detect(c.base, "a model", scenario);
        EXPECT_EQ(r.slow, c.drops.empty() ? 0 : c.nodes / 50);
        EXPECT_EQ(r.healthy_flagged, 0u) << "of " << r.healthy << " healthy nodes";
        if (c.all_found) {
            EXPECT_EQ(r.found, r.slow);
        }
        EXPECT_EQ(r.groups_too_wide, c.too_wide ? 1u : 0u) << "the peers' bound: " << r.peers_sigmas << " σ";
        if (c.history && r.slow) {
            EXPECT_EQ(r.found_by_own_past, r.slow) << "each found against its own past";
        }
    }
}

// Ten thousand nodes are ten thousand tests: the peers' bound grows with the
// nodes judged, so that the chance of one false flag in the whole fleet
// stays put, and a healthy fleet of 10,000 at a spread of 3 % flags none. A
// fleet of 300 and one of 10,000, bounds of 3.99 and 4.75 σ (a table of the
// normal's tail: 1 % over 300 and over 10,000). The nodes are runs of the
// first 128 numbers (25 per-number rates), for time.
TEST(Detection, ThePeersBoundGrowsWithTheFleet) {
    const RecordView base = real_record("first128-team2.json");
    struct {
        size_t nodes;
        double low, high;  // the bound, in σ
    } const cases[] = {{300, 3.96, 4.02}, {10000, 4.72, 4.79}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        DetectionScenario scenario;
        scenario.nodes = c.nodes;
        scenario.sigma = 0.03;
        scenario.slow_share = 0;
        const DetectionResult r = detect(base, "a model", scenario);
        EXPECT_EQ(r.healthy_flagged, 0u);
        EXPECT_GT(r.peers_sigmas, c.low);
        EXPECT_LT(r.peers_sigmas, c.high);
    }
}

}  // namespace
