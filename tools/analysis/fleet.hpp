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
// A node is flagged when either figure lies beyond the tolerance below its
// group's median; the table lists the flagged first, worst first.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/bootstrap.hpp"
#include "record/record_view.hpp"

namespace factorize {

// A node's difference from its group beyond which the fleet flags it.
constexpr double kFleetTolerance = 0.05;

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
    // Against the group's medians: the divider's change with its interval,
    // and the wall clock's change.
    std::optional<double> divider_change, divider_low, divider_high, wall_clock_change;
    std::string verdict;  // "slower", "faster", "in line" or "no figure"
    std::string why;      // what the records say of the difference
    // why, in one word a monitoring label or a drain's reason can carry:
    // "divider", a cause's code (cpu_quota, other_processes, hypervisor),
    // "own_members", "no_account", "no_figure", or "" when in line.
    std::string reason;
    bool flagged = false;
    // Its records on two dates or more: the figures above are its latest
    // date's, and this its change since.
    std::optional<FleetHistory> history;
};

struct FleetGroup {
    std::string value;
    size_t nodes = 0, flagged = 0;
    std::optional<double> divider_median, wall_clock_median, clock_median;
    std::optional<double> spread;  // (max - min) / median of the nodes' divider figures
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
    std::vector<FleetGroup> groups;
    std::vector<FleetNode> nodes;  // flagged first, worst first; then the others, by group and name
};

// Builds the fleet's table from its runs: records of one node are one row,
// its latest date's runs set against its peers, and against its own past
// where it has records of earlier dates (since the date given, YYYY-MM-DD,
// or its first).
FleetTable fleet_of(const std::vector<FleetRun>& runs, const std::string& field, double tolerance,
                    const std::string& since = "");

}  // namespace factorize
