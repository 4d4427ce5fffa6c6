// `factorize_check fleet`: many nodes' runs as one answer, which nodes
// divide slower than their peers of the same processor, by how much, and
// why. One row a node (a record where the node is not known), grouped by a
// record field (the CPU model unless told otherwise), each node set against
// its group's median on two figures:
//
//   the divider's: the node's typical per-core rate by the CPU time its
//     members got, with its 95 % interval; slower here means the core itself
//     divides slower (a lower clock, a different part, a fault);
//   what a job got: the per-core rate by the wall clock; slower here while
//     the divider is in line means the team got less CPU, and the node's
//     time account says why (a CPU quota, other processes, the hypervisor).
//
// A group whose records differ in build (compiler, flags, runtime, binary)
// is said to be no group of peers, and no node of it is judged: a
// different build is not a slower divider.
//
// Two rules flag a node, and each flag names its rule:
//
//   its peers: a figure lies beyond the tolerance below its group's median,
//     and beyond what the group's own spread makes of chance. Processors of
//     one model differ by several per cent; the group's spread is measured
//     robustly (the median absolute deviation, which the few slow nodes do
//     not move), and a node is an outlier only beyond as many of its σ as
//     the number of nodes judged asks for (Bonferroni): the chance that any
//     healthy node of the fleet is flagged stays kFleetFalseFlagChance
//     whether it has ten nodes or ten thousand. A group spread wider than
//     the tolerance cannot tell a slow node from one binned slow, and says so.
//   its own past: its latest date's divider beyond the tolerance below its
//     earlier date's, the loss shown by the interval. A node's binning is
//     the same on both dates, so this rule does not lose sight of a node
//     in a wide group.
//
// The table lists the flagged first, worst first.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/bootstrap.hpp"
#include "record/record_view.hpp"

namespace factorize {

// A node's difference from its group beyond which the fleet flags it.
constexpr double kFleetTolerance = 0.05;
// The chance that the peers' rule flags one healthy node or more in a whole
// fleet whose healthy nodes spread as a normal distribution does.
constexpr double kFleetFalseFlagChance = 0.01;
// A group of fewer nodes with figures has no spread worth measuring: its
// peers judge on the tolerance alone.
constexpr size_t kFewestNodesForSpread = 8;

// What the fleet needs of one record; the document itself is not kept, so
// that a thousand whole runs fit in memory.
struct FleetRun {
    std::string file;
    std::string group;  // the value of the grouping field, as shown
    RecordView view;
};

// A node's divider on one date: the runs of that day are its sample.
struct FleetDate {
    std::string date;                // YYYY-MM-DD, UTC, of the runs' ends
    size_t runs = 0;
    std::optional<double> divider;   // the day's divider's figure
    std::optional<double> change;    // against the node's first date (or the date asked for)
};

// A node against its own past: its latest date's runs against those of
// its first date, or of the last date on or before the one asked for;
// dates are never resampled together.
struct FleetHistory {
    std::string since, latest;       // the two dates set against each other
    std::optional<double> change, low, high;  // the divider's change with its 95 % interval
    std::vector<FleetDate> dates;    // every date, oldest first
};

struct FleetNode {
    std::string node;   // Slurm's name for it, its pseudonym, or the record's name
    std::string group;
    size_t runs = 0;
    std::optional<double> divider;          // the divider's figure (the mean of the numbers' per-core rates), tests/s
    bool by_cpu_time = false;               // every run's figures by the CPU time its members got
    std::optional<RateInterval> interval;   // its 95 % interval
    std::optional<double> wall_clock_rate;        // per-core rate by the wall clock, tests/s
    std::optional<double> clock_hz;
    // Its clock over its divider, within the interval of its runs' clocks.
    std::optional<Cycles> cycles;
    // Against the group's medians: the divider's change with its interval,
    // and the wall clock's change.
    std::optional<double> divider_change, divider_low, divider_high, wall_clock_change;
    // How many of its group's robust σ the divider lies below the median
    // (negative above); nothing where the group's spread is not measured.
    std::optional<double> divider_sigmas;
    // What a job got of the node: the wall clock's figure over the
    // divider's, and that against its group's median. A node binned slow
    // divides slower by both clocks alike, so this share is what tells a
    // job held back from a slow processor.
    std::optional<double> share, share_change;
    std::string date;     // the date of the runs judged (YYYY-MM-DD), or "" where not known
    std::string verdict;  // "slower", "faster", "in line" or "no figure"
    std::string why;      // what the records say of the difference
    // why, in one word a monitoring label or a drain's reason can carry:
    // "divider", a cause's code (cpu_quota, other_processes, hypervisor),
    // "own_members", "no_account", "no_figure", or "" when in line.
    std::string reason;
    bool flagged = false;
    // Which rule flagged it, in one word: "peers", "own_past" or "both";
    // "" when not flagged. flagged_by says it in words: each rule, how far
    // beyond its bound the node lies, and on which dates.
    std::string rule;
    std::string flagged_by;
    // Its records on two dates or more: the figures above are its latest
    // date's, and this its change since.
    std::optional<FleetHistory> history;
};

struct FleetGroup {
    std::string value;
    size_t nodes = 0, flagged = 0;
    std::optional<double> divider_median, wall_clock_median, clock_median;
    std::optional<double> spread;  // (max - min) / median of the nodes' divider figures
    // The nodes' robust spread, relative to the median: 1.4826 times the
    // median absolute deviation, a normal σ; of the divider and of what a job
    // got of its node. Nothing for a group of fewer than kFewestNodesForSpread.
    std::optional<double> divider_sigma, share_sigma;
    // The least a node must lie below the median for its peers to flag it:
    // the tolerance, or the spread's bound where that is wider.
    double smallest_drop = kFleetTolerance;
    // Where the spread is wider than the tolerance, why its peers cannot tell
    // a slow node from one binned slow; else "".
    std::string peers_note;
    // What its records differ in that makes its nodes no peers ("builds:
    // GCC 12.2, libgomp; Clang 14.0, libomp"), or "" for a group alike: its
    // nodes are not judged against each other.
    std::string not_alike;
};

struct FleetTable {
    std::string field;
    std::string since;     // the date histories are set against, where one was asked for
    bool histories = false;  // some node has records on two dates or more
    bool screens = false;  // the records are screens, not runs of the benchmark
    double tolerance = kFleetTolerance;
    // The nodes judged against a measured spread (the tests the false flags
    // are bounded over), and how many σ below its group a node must lie
    // for its peers to flag it.
    size_t judged = 0;
    double peers_sigmas = 0;
    std::vector<FleetGroup> groups;
    std::vector<FleetNode> nodes;  // flagged first, worst first; then the others, by group and name
};

// What the fleet keeps of a node once its figures are worked out from its
// runs: its row before it is set against its group, and what setting it so
// needs of its runs. The runs themselves can then be let go, so that a
// fleet's memory grows with its nodes and dates, not with its records.
struct FleetNodeFigures {
    FleetNode node;
    // The time account of its first run that has one, with that run's team
    // and CPU quota: what says why a job got less of the node.
    std::optional<AccountCpus> account;
    std::optional<uint64_t> team;
    std::optional<std::string> quota_text;
    std::map<std::string, std::string> builds;  // each build's identity, and in brief
};

// Returns which of a node's runs (by their place in runs) its figures
// resample, and so need their samples loaded: its latest date's and its
// base date's (since, or its first); every run where one has no date. The
// other dates' figures are their runs' means, which a run kept apart has
// as its divider's figure.
std::vector<size_t> runs_resampled(const std::vector<const FleetRun*>& runs, const std::string& since);

// Works out a node's figures from its runs (in the order they were read):
// its latest date's against nothing yet, and its own past since the date
// given (YYYY-MM-DD), or its first.
FleetNodeFigures fleet_node_figures(const std::string& name, const std::vector<const FleetRun*>& runs,
                                    const std::string& since);

// Returns the fleet's nodes in its order, each by the name it is shown by
// with its runs (their places in runs, in the order read): one node a
// name, and a record whose node is not known a node of its own, by its
// file, shown by its file's name; those come first.
std::vector<std::pair<std::string, std::vector<size_t>>> runs_by_node(const std::vector<FleetRun>& runs);

// Works out many nodes' figures on every CPU: each node by its name and
// its runs, the figures in the same order.
std::vector<FleetNodeFigures> fleet_nodes_figures(
    const std::vector<std::pair<std::string, const std::vector<const FleetRun*>*>>& nodes, const std::string& since);

// Builds the fleet's table from its nodes' figures, in the order of their
// names (a node that is not known, by its file, before those that are):
// each set against its group's peers and judged.
FleetTable fleet_of_nodes(std::vector<FleetNodeFigures> nodes, bool screens, const std::string& field,
                          double tolerance, const std::string& since = "");

// One node's history, date by date: each date's divider with its 95 %
// interval, and its change against the base date (the date asked for with
// since, or the last before it, else the first) with its interval.
struct NodeHistoryDate {
    std::string date;
    size_t runs = 0;
    std::optional<double> divider, low, high;
    std::optional<double> change, change_low, change_high;
};

struct NodeHistory {
    std::string node, group, since;  // since: the base date
    bool screens = false;
    std::vector<NodeHistoryDate> dates;  // oldest first; "" for runs with no date, which come first
};

// Returns a node's history from its runs (in the order they were read).
NodeHistory node_history_of(const std::string& name, const std::vector<const FleetRun*>& runs, const std::string& since);

// Builds the fleet's table from its runs: records of one node are one row,
// its latest date's runs set against its peers, and against its own past
// where it has records of earlier dates (since the date given, YYYY-MM-DD,
// or its first).
FleetTable fleet_of(const std::vector<FleetRun>& runs, const std::string& field, double tolerance,
                    const std::string& since = "");

}  // namespace factorize
