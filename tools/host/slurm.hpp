// What Slurm's controller says of its nodes, read through scontrol with a
// time limit (a controller that does not answer must not hold a command):
// a node's features, and each node's state, reason and reservation, which a
// drain must respect.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace factorize {

// One node as `scontrol show node -o` states it.
struct SlurmNode {
    std::string name;
    std::string state;                  // "IDLE", "MIXED+DRAIN", "DOWN*+DRAIN", ...
    std::string reason;                 // the reason of a drain or down, "" for none
    std::vector<std::string> features;  // its active features
    bool reserved = false;              // in an active reservation, or flagged RESERVED or MAINT

    // Says whether the node is draining or drained, or down.
    bool drained() const;
    bool down() const;
};

// Parses `scontrol show node -o` (one line a node, KEY=VALUE words; a
// reason runs to the next known key).
std::vector<SlurmNode> parse_slurm_nodes(const std::string& text);

// Parses `scontrol show reservation -o`: each active reservation's Nodes=
// list, as written (a hostlist).
std::vector<std::string> active_reservation_hostlists(const std::string& text);

// Reads every node from the controller; nothing, with error set, when
// scontrol is missing or does not answer in time.
std::optional<std::vector<SlurmNode>> read_slurm_nodes(std::string& error);

// Returns one node's active features, as its controller states them; none
// when it cannot be asked.
std::vector<std::string> slurm_node_features(const std::string& node);

}  // namespace factorize
