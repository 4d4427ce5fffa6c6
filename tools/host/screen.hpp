// A screen of a node: the benchmark's division on every core at once for a
// few seconds, each core timed by the CPU time it got and by the wall
// clock, with what kept its thread off its CPU. It finds the node whose
// divider or whose share of its CPUs is not its peers' in minutes where a
// whole run takes an hour; it is a screen, not a run of the benchmark, and
// its figures are never passed off as the benchmark's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace factorize {

// One core's part of a screen.
struct ScreenCore {
    int cpu = -1;
    uint64_t tests = 0;
    double cpu_seconds = 0;              // on its CPU, by the thread's own clock
    double wall_seconds = 0;
    std::optional<double> wait_seconds;  // runnable but not running (schedstat); none without it
    std::vector<double> samples;         // remainder tests per CPU second, a span of about 50 ms of CPU each
};

struct Screen {
    uint64_t prime = 0;              // the cofactor divided: the range's largest prime
    double seconds = 0;              // the wall-clock window every core divided in
    std::vector<ScreenCore> cores;
    std::optional<double> throttled_seconds;  // the control group's throttled time over the window
    std::optional<double> steal_share;        // the hypervisor's share of these CPUs over the window
    std::string error;               // "" or why there is no screen (a CPU that could not be pinned)
};

// Divides on each of cpus, one pinned thread a CPU, all at once for about
// seconds of wall clock.
Screen screen_cpus(const std::vector<int>& cpus, double seconds);

}  // namespace factorize
