// The cores' clock, without performance counters: estimating it, and
// judging the estimates made around and along a run.
//
// A chain of dependent register-to-register additions runs at one addition
// per cycle on every x86-64 core. Timing the chain at two lengths and taking
// the difference cancels the fixed costs (the clock reads, the call); each
// length is timed by the thread's CPU clock, so that time the thread spent
// off its CPU is not counted, and the median of many tries on each CPU
// discards what interruptions remain. A try is about 35 million cycles (10
// ms at 3.5 GHz): tries a tenth that long spread over 2.7 to 4.1 GHz on a
// VM whose clock held at 3.45, and their medians read 3 to 8 % low.
//
// A VM's host may move the clock between moments, so a run's clock is
// timed before it, along it (a try on each CPU every few seconds, about
// 0.1 % of each CPU), and after it, and carries an interval that holds
// every moment's: a clock that moved gives a wide interval, not a wrong
// point.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/topology.hpp"
#include "model/cycles.hpp"

namespace factorize {

struct ClockEstimate {
    double hz = 0;              // the median of all tries
    double low_hz = 0;          // the lowest try
    double high_hz = 0;         // the highest try
    double median_low_hz = 0;   // the median's 95 % interval
    double median_high_hz = 0;
    int tries = 0;              // tries in all, over every CPU
    std::vector<int> cpus;      // the CPUs it ran on
};

// Returns the estimate that these tries (in Hz, any order) on these CPUs
// make; nothing without a try.
std::optional<ClockEstimate> clock_estimate_of(std::vector<double> tries_hz, std::vector<int> cpus);

// The most cores a clock estimate visits: it takes a bounded time (about
// 0.1 s a core at the default tries) however many CPUs a team may use.
constexpr size_t kClockCores = 8;

// Returns the CPUs to estimate the clock on: one hardware thread of each
// allowed core, or of kClockCores of them spread evenly; where the topology
// is posed (not this system), the first of this process's own CPUs.
std::vector<int> clock_cpus(const Topology& topology);

// Estimates the clock on each of these CPUs in turn (clock_cpus of this
// process's topology when empty), tries times each. Nothing where the chain cannot be run
// (not x86-64) or no CPU could be used.
std::optional<ClockEstimate> estimate_clock(std::vector<int> cpus = {}, int tries = 11);

// When the clock is timed along a run: a visit to each CPU every tenth of
// the time so far, no more often than kClockAlongFirstSeconds and no less
// than kClockAlongSeconds. A short run so gets enough tries along it (a
// run of 8 s about 16 on 2 CPUs), at a cost of a try (10 ms) a second on
// each CPU in its first 10 s, falling to 0.1 % of each CPU from 100 s on.
constexpr double kClockAlongFirstSeconds = 1.0;
constexpr double kClockAlongSeconds = 10.0;

// Times the clock along a run: from its making until stop(), one try on
// each of the CPUs in turn at the times above, on a thread of its own (its
// signals blocked, so that the run's handlers stay on the thread that
// watches the run).
class ClockAlong {
public:
    explicit ClockAlong(std::vector<int> cpus, double shortest_gap = kClockAlongFirstSeconds,
                        double longest_gap = kClockAlongSeconds);
    ~ClockAlong();
    ClockAlong(const ClockAlong&) = delete;
    ClockAlong& operator=(const ClockAlong&) = delete;

    // Stops the tries (one under way ends first) and returns their
    // estimate; nothing when none was made. Once; later calls return it again.
    std::optional<ClockEstimate> stop();

private:
    void run(double shortest_gap, double longest_gap);

    std::vector<int> cpus_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<double> tries_;
    std::vector<int> used_;
    std::optional<ClockEstimate> result_;
    std::thread thread_;
};

// The fewest tries along a run whose median's interval joins the run's.
constexpr int kFewestTriesForInterval = 6;

// The moments a run's clock was timed at.
struct ClockMoments {
    std::optional<ClockEstimate> before, along, after;
};

// Estimates the clock of the CPU the calling thread runs on now, tries
// times, and returns the median; nothing where the chain cannot be run. The
// caller pins the thread.
std::optional<double> clock_here(int tries = 7);

// An estimate further than this from the kernel's reported clock is flagged.
constexpr double kClockTolerance = 0.15;

// What the clock estimates say, with the cycles per remainder test.
struct ClockVerdict {
    std::optional<double> hz;                 // the run's clock: the median of the tries along it where there
                                              // are enough, else the moments' medians weighted by their tries
    double low_hz = 0, high_hz = 0;           // every moment's median interval within it
    std::optional<Cycles> cycles;             // hz / the per-core rate, with its interval and its judgement
    std::vector<std::string> flags;           // what looks wrong
    std::optional<double> kernel_mhz;         // the kernel's reported clock it was judged against

    // Returns the cycles as a result: nothing where there are none or they are a fault.
    std::optional<double> cycles_per_test() const { return cycles_result(cycles); }
};

// Judges the estimates made around a run against the kernel's reported
// clock and each other; rate is the per-core remainder tests/s.
ClockVerdict judge_clock(const ClockMoments& moments, std::optional<double> kernel_mhz, std::optional<double> rate,
                         const std::optional<DividerFloor>& floor = std::nullopt);

// Returns one line for people: the clock beside the kernel's, and cycles
// per remainder test.
std::string clock_text(const ClockVerdict& verdict);

}  // namespace factorize
