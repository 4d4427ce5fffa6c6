// How well the fleet's rules find slow nodes and leave healthy ones alone,
// measured on fleets made as real ones are: every node is one real record
// (a whole run or a screen) with its divider scaled by a natural factor of
// its own, drawn around 1 with a spread σ (processors of one model are
// binned apart by several per cent), a little variation from run to run,
// and noise on every per-number rate within a run; a share of the nodes
// made slower by a known drop. Where the fleet has a history, each node has
// a run of an earlier date too, of the same natural factor and not slowed.
// The fleet is judged by fleet_of exactly as the command judges records,
// and its flags are set against the drops the fleet was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"
#include "record/record_view.hpp"

namespace factorize {

struct DetectionScenario {
    size_t nodes = 1000;
    double sigma = 0.03;           // the healthy nodes' natural spread, relative
    bool history = false;          // every node has a run of an earlier date
    double slow_share = 0.01;      // the share of nodes made slower (none when 0)
    // The drops the slow nodes are given, in turn: each drop's nodes as many.
    std::vector<double> drops = {0.03, 0.05, 0.08, 0.10, 0.15, 0.20};
    double noise = 0.02;           // each per-number rate's noise within a run
    double run_to_run = 0.005;     // a node's own variation from one run to the next
    uint64_t seed = 1;
};

// The slow nodes of one drop, and how many of them the fleet flagged.
struct DropFound {
    double drop = 0;
    size_t slow = 0, found = 0;
};

struct DetectionResult {
    size_t slow = 0, found = 0;         // the slow nodes, and those flagged
    size_t healthy = 0, healthy_flagged = 0;
    std::vector<DropFound> by_drop;     // the drops in increasing order
    // The smallest drop from which every slow node of it and of every larger
    // drop was found; nothing when the largest drop's were not all found.
    std::optional<double> smallest_found;
    size_t found_by_peers = 0, found_by_own_past = 0;  // a slow node flagged by both counts in each
    size_t groups_too_wide = 0;         // groups whose peers said they cannot judge their spread
    double peers_sigmas = 0;            // the fleet's bound, in robust σ
};

// Returns the fleet of a scenario made from one record's view; slow
// receives each node's drop (0 for a healthy node), in the fleet's order
// of nodes (node00000, node00001, ...).
std::vector<FleetRun> made_fleet(const RecordView& base, const std::string& group, const DetectionScenario& scenario,
                                 std::vector<double>& slow);

// Returns how the fleet's rules did on the scenario's fleet.
DetectionResult detect(const RecordView& base, const std::string& group, const DetectionScenario& scenario);

}  // namespace factorize
