// Slurm's own action on a fleet's answer: drain the flagged nodes under a
// reason of this tool's, so that no new job lands there, and resume them
// once they are in line again. A node that is down, drained or draining
// for another reason, or reserved, is someone else's business: it is never
// touched, and only a drain of this tool's own is ever resumed.
#pragma once

#include <string>
#include <vector>

#include "host/slurm.hpp"
#include "analysis/fleet.hpp"

namespace factorize {

// Every reason this tool gives a drain starts with this; a node drained
// under any other reason is an administrator's.
inline constexpr char kDrainReasonPrefix[] = "factorize_check: ";
// A reason is kept short enough for sinfo's and a monitoring label's
// columns (Slurm itself stores longer ones).
inline constexpr size_t kMostReasonBytes = 64;

// One scontrol call for a node, and what is left alone and why.
struct SlurmActions {
    std::vector<std::vector<std::string>> commands;  // argv without the program: {"update", "NodeName=...", ...}
    std::vector<std::string> left;                   // "fnode1: left as it is: drained by someone else (maintenance)"
};

// Returns a flagged node's drain reason: the prefix, the figure that is
// slower with its change, and the cause in one word, within
// kMostReasonBytes: "factorize_check: wall clock -59.5% cpu_quota", or
// against its own past "factorize_check: own past -8.0% since 2026-11-13".
std::string drain_reason(const FleetNode& node);

// Returns the drains of the fleet's flagged nodes that Slurm knows and may
// be drained: up, not drained or draining, not reserved.
SlurmActions drains(const FleetTable& table, const std::vector<SlurmNode>& nodes);

// Returns the resumes of the nodes drained under this tool's reason whose
// rows are now in line (not flagged); never a node drained for another
// reason, down, or not in the fleet's view.
SlurmActions resumes(const FleetTable& table, const std::vector<SlurmNode>& nodes);

// Returns a command as a shell would take it: each word quoted where it
// needs to be.
std::string shell_command(const std::vector<std::string>& argv);

}  // namespace factorize
