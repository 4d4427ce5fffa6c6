// The cores' clock, without performance counters: estimating it, and
// judging the estimates made around a run.
//
// A chain of dependent register-to-register additions runs at one addition
// per cycle on every x86-64 core. Timing the chain at two lengths and taking
// the difference cancels the fixed costs (the clock reads, the call); each
// length is timed by the thread's CPU clock, so that time the thread spent
// off its CPU is not counted, and the median of many tries on each CPU
// discards what interruptions remain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/topology.hpp"

namespace factorize {

struct ClockEstimate {
    double hz = 0;        // the median of all tries
    double low_hz = 0;    // the lowest try
    double high_hz = 0;   // the highest try
    int tries = 0;        // tries in all, over every CPU
    std::vector<int> cpus;  // the CPUs it ran on
};

// The most cores a clock estimate visits: it takes a bounded time (about
// 0.1 s a core) however many CPUs a team may use.
constexpr size_t kClockCores = 8;

// Returns the CPUs to estimate the clock on: one hardware thread of each
// allowed core, or of kClockCores of them spread evenly; where the topology
// is posed (not this system), the first of this process's own CPUs.
std::vector<int> clock_cpus(const Topology& topology);

// Estimates the clock on each of these CPUs in turn (clock_cpus of this
// process's topology when empty), tries times each. Nothing where the chain cannot be run
// (not x86-64) or no CPU could be used.
std::optional<ClockEstimate> estimate_clock(std::vector<int> cpus = {}, int tries = 15);

// Estimates the clock of the CPU the calling thread runs on now, tries
// times, and returns the median; nothing where the chain cannot be run. The
// caller pins the thread.
std::optional<double> clock_here(int tries = 7);

// An estimate further than this from the kernel's reported clock is flagged.
constexpr double kClockTolerance = 0.15;

// The fewest cycles a remainder test can take on a vendor's cores: the
// published figures for independent 64-bit divisions whose quotient fits
// in 32 bits (about 7 on AMD Zen 3, 4 and 5; 10 on Intel from Ice Lake on,
// 21 on Skylake), the fastest of each vendor.
struct DividerFloor {
    double cycles = 0;
    std::string source;
};

// Returns the floor for /proc/cpuinfo's vendor_id; nothing for others.
// Returns the cycles a remainder test takes at rate tests per second on a
// core clocked at hz: the one place that turns a rate into cycles. Nothing
// without both, or at a rate that is not positive.
inline std::optional<double> cycles_per_test(std::optional<double> hz, std::optional<double> rate) {
    if (!hz || !rate || !(*rate > 0) || !(*hz > 0)) return std::nullopt;
    return *hz / *rate;
}

std::optional<DividerFloor> published_divider_floor(const std::string& vendor);

// A figure this far below the floor is no measurement of the divider but
// of a fault in the figure (time not counted, a clock misread).
constexpr double kImpossibleBelowFloor = 0.8;

// Returns why cycles per remainder test cannot be on this machine, or "".
std::string impossible_cycles(double cycles, const std::optional<DividerFloor>& floor);

// What the clock estimates say, with the cycles per remainder test.
struct ClockVerdict {
    std::optional<double> hz;                 // the mean of the estimates made
    std::optional<double> cycles_per_test;    // hz / the per-core rate; never an impossible figure
    std::optional<double> impossible_cycles;  // a figure below what the divider can do, not shown as a result
    std::string impossible_why;
    std::vector<std::string> flags;           // what looks wrong
};

// Judges the estimates made before and after a run against the kernel's
// reported clock and each other; rate is the per-core remainder tests/s,
// whose cycles are held back when below the floor.
ClockVerdict judge_clock(const std::optional<ClockEstimate>& before, const std::optional<ClockEstimate>& after,
                         std::optional<double> kernel_mhz, std::optional<double> rate,
                         const std::optional<DividerFloor>& floor = std::nullopt);

// Returns one line for people: the clock, and cycles per remainder test.
std::string clock_text(const ClockVerdict& verdict, std::optional<double> kernel_mhz);

}  // namespace factorize
