#include "host/calibrate.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "host/clock.hpp"
#include "host/screen.hpp"
#include "model/primes.hpp"
#include "model/range.hpp"
#include "model/statistics.hpp"
#include "run/thread_times.hpp"
#include "text/format.hpp"

namespace factorize {

// Kept out of line so that its machine code can be checked for the width of
// its division, as the benchmark's is.
__attribute__((noinline)) uint64_t trial_division_span(uint64_t cofactor, uint64_t candidate, uint64_t last) {
    while (candidate <= last) {
        if (cofactor % candidate == 0) break;
        candidate = candidate + 1;
    }
    return candidate;
}

namespace {

// The benchmark's climb on the range's largest prime, timed a span at a
// time: the cost of a 64-bit division can depend on its operands, so the
// candidates are sampled in kSpans spans spread over the whole climb 2..p,
// each sized by a first timing so that all of them take about
// target_seconds.
class Climb {
public:
    static constexpr int kSpans = 64;

    explicit Climb(double target_seconds) : p_(kBenchmarkRange.last) {
        while (!is_prime(p_)) --p_;
        uint64_t tests = 0;
        double seconds = 0;
        time(p_ / 2, 1 << 20, tests, seconds);  // a first estimate, which sizes the spans
        const double estimate = static_cast<double>(tests) / std::max(seconds, 1e-9);
        length_ = std::max<uint64_t>(1000, static_cast<uint64_t>(estimate * target_seconds / kSpans));
    }

    uint64_t prime() const { return p_; }

    // Times span (0 to kSpans - 1), adding its tests and seconds.
    void time_span(int span, uint64_t& tests, double& seconds) const {
        time(2 + static_cast<uint64_t>((static_cast<double>(p_) - 2) * (span + 0.5) / kSpans), length_, tests, seconds);
    }

private:
    // Timed by the thread's CPU clock, as a run's and a screen's divider
    // are: a busy machine that takes the CPU away for a while does not make
    // the divider look slower.
    void time(uint64_t first, uint64_t length, uint64_t& tests, double& seconds) const {
        const uint64_t last = std::min(first + length - 1, p_ - 1);
        const double start = thread_cpu_seconds();
        const uint64_t reached = trial_division_span(p_, first, last);
        seconds += thread_cpu_seconds() - start;
        tests += reached - first;
    }

    uint64_t p_;
    uint64_t length_ = 1000;
};

}  // namespace

Calibration measure_division_rate(double target_seconds) {
    const Climb climb(target_seconds);
    Calibration result;
    result.cofactor = climb.prime();
    for (int span = 0; span < Climb::kSpans; ++span) climb.time_span(span, result.tests, result.seconds);
    result.rate = static_cast<double>(result.tests) / std::max(result.seconds, 1e-9);
    return result;
}

RateAndCycles measure_rate_and_cycles(int cpu, int rounds, double target_seconds) {
    RateAndCycles measured;
    std::thread worker([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0) measured.cpu = cpu;
        const Climb climb(target_seconds);
        Calibration& all = measured.calibration;
        all.cofactor = climb.prime();
        for (int round = 0; round < rounds; ++round) {
            const std::optional<double> before = clock_here();
            uint64_t tests = 0;
            double seconds = 0;
            // A share of the spans a round, each round over the whole climb.
            for (int span = round; span < Climb::kSpans; span += rounds) climb.time_span(span, tests, seconds);
            const std::optional<double> after = clock_here();
            all.tests += tests;
            all.seconds += seconds;
            if (!before || !after || seconds <= 0 || tests == 0) continue;
            CycleRound r;
            r.rate = static_cast<double>(tests) / seconds;
            r.hz = (*before + *after) / 2;
            r.cycles = cycles_per_test(r.hz, r.rate).value_or(0);
            measured.rounds.push_back(r);
        }
        all.rate = static_cast<double>(all.tests) / std::max(all.seconds, 1e-9);
    });
    worker.join();
    std::vector<double> cycles, hz;
    for (const CycleRound& r : measured.rounds) {
        cycles.push_back(r.cycles);
        hz.push_back(r.hz);
    }
    if (!cycles.empty()) {
        std::sort(cycles.begin(), cycles.end());
        measured.cycles = quantile_of_sorted(cycles, 0.5);
        measured.cycles_low = cycles.front();
        measured.cycles_high = cycles.back();
        std::sort(hz.begin(), hz.end());
        measured.clock = clock_estimate_of(hz, {measured.cpu});
    }
    return measured;
}

std::string rate_and_cycles_text(const RateAndCycles& m) {
    if (!m.cycles) return "cycles per remainder test: unknown (no clock could be timed on this processor)\n";
    return "cycles per remainder test: " + fixed(*m.cycles, 2) + " (median of " +
           plural(m.rounds.size(), "round", "rounds") + (m.cpu >= 0 ? " on CPU " + std::to_string(m.cpu) : "") +
           ", each its clock and its division timed back to back; " + fixed(m.cycles_low, 2) + " to " +
           fixed(m.cycles_high, 2) + ")\n";
}

namespace {

// Returns the remainder tests that one pinned thread a CPU makes in one
// window of seconds, all together (a screen of those CPUs: threads taking
// turns on one CPU share the window); nothing when one was not pinned.
std::optional<uint64_t> divide_together(const std::vector<int>& cpus, double seconds) {
    const Screen screen = screen_cpus(cpus, seconds);
    if (!screen.error.empty()) return std::nullopt;
    uint64_t sum = 0;
    for (const ScreenCore& core : screen.cores) sum += core.tests;
    return sum;
}

}  // namespace

std::optional<double> measure_pair_factor(int a, int b, double seconds) {
    const std::optional<uint64_t> alone = divide_together({a}, seconds);
    const std::optional<uint64_t> both = divide_together({a, b}, seconds);
    if (!alone || !both || *alone == 0) return std::nullopt;
    return static_cast<double>(*both) / static_cast<double>(*alone);
}

SmtFactor smt_factor_for(const Topology& topology, std::optional<double> given) {
    if (given) return {*given, "given"};
    if (!topology.loaded) return {1, "assumed: the topology is unknown"};
    if (topology.allowed_threads_per_core() < 2) return {1, "no SMT"};
    if (!topology.this_system) return {1, "assumed: the topology is not this system's, so nothing can be timed on it"};
    for (const auto& core : topology.allowed_cores)
        if (core.size() >= 2)
            if (std::optional<double> measured = measure_pair_factor(core[0], core[1]))
                return {*measured, "measured on CPUs " + std::to_string(core[0]) + " and " + std::to_string(core[1])};
    return {1, "assumed: two hardware threads of one core could not be timed"};
}

Dividers dividers_of(const Topology& topology, double smt_factor) {
    Dividers d;
    d.cores = std::max<uint64_t>(1, topology.allowed_cores.size());
    d.threads_per_core = std::max<uint64_t>(1, topology.allowed_threads_per_core());
    d.smt_factor = smt_factor;
    return d;
}

}  // namespace factorize
