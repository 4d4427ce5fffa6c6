#include "host/clock.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <thread>

#include "host/probe.hpp"
#include "model/statistics.hpp"
#include "run/thread_times.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

#if defined(__x86_64__)
constexpr uint64_t kAddsPerIteration = 100;

// Runs iterations * 100 dependent additions. The loop counter is a second,
// independent chain, so it costs no cycles of the first.
__attribute__((noinline)) void add_chain(uint64_t iterations) {
    uint64_t sum = 0, step = 1;
    asm volatile(
        "1:\n\t"
        ".rept 100\n\t"
        "add %[step], %[sum]\n\t"
        ".endr\n\t"
        "dec %[n]\n\t"
        "jnz 1b"
        : [sum] "+r"(sum), [n] "+r"(iterations)
        : [step] "r"(step)
        : "cc");
}

// Times a chain by the thread's CPU clock: on a busy machine a try that
// loses its CPU for a while is not counted as a slower clock.
double time_chain(uint64_t iterations) {
    const double start = thread_cpu_seconds();
    add_chain(iterations);
    return thread_cpu_seconds() - start;
}

// Collects tries estimates on the calling thread's CPU.
void estimate_here(int tries, std::vector<double>& out) {
    constexpr uint64_t kShort = 10000, kLong = 60000;  // about 1 and 6 million cycles
    // Wake the core from any idle state before timing it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) add_chain(1000);
    for (int i = 0; i < tries; ++i) {
        double t_short = time_chain(kShort);
        double t_long = time_chain(kLong);
        if (t_long > t_short) out.push_back(static_cast<double>((kLong - kShort) * kAddsPerIteration) / (t_long - t_short));
    }
}
#endif

}  // namespace

std::vector<int> clock_cpus(const Topology& topology) {
    std::vector<int> cpus;
    const size_t cores = topology.allowed_cores.size();
    // A posed topology's CPUs are not this machine's: time this process's own.
    if (cores == 0 || !topology.this_system) {
        cpus = cpu_affinity();
        if (cpus.size() > kClockCores) cpus.resize(kClockCores);
        return cpus;
    }
    const size_t taken = std::min(cores, kClockCores);
    for (size_t i = 0; i < taken; ++i) cpus.push_back(topology.allowed_cores[i * cores / taken].front());
    return cpus;
}

std::optional<ClockEstimate> estimate_clock(std::vector<int> cpus, int tries) {
#if defined(__x86_64__)
    if (cpus.empty()) cpus = clock_cpus(read_topology());
    ClockEstimate estimate;
    std::vector<double> all;
    for (int cpu : cpus) {
        // A thread of its own, pinned, so that this process's affinity stays as it was.
        bool pinned = false;
        std::vector<double> here;
        std::thread worker([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
            if (pinned) estimate_here(tries, here);
        });
        worker.join();
        if (!pinned || here.empty()) continue;
        estimate.cpus.push_back(cpu);
        all.insert(all.end(), here.begin(), here.end());
    }
    if (all.empty()) return std::nullopt;
    std::sort(all.begin(), all.end());
    estimate.tries = static_cast<int>(all.size());
    estimate.low_hz = all.front();
    estimate.high_hz = all.back();
    estimate.hz = quantile_of_sorted(all, 0.5);
    return estimate;
#else
    (void)cpus;
    (void)tries;
    return std::nullopt;
#endif
}

std::optional<double> clock_here(int tries) {
#if defined(__x86_64__)
    std::vector<double> here;
    estimate_here(tries, here);
    if (here.empty()) return std::nullopt;
    std::sort(here.begin(), here.end());
    return quantile_of_sorted(here, 0.5);
#else
    (void)tries;
    return std::nullopt;
#endif
}

std::optional<DividerFloor> published_divider_floor(const std::string& vendor) {
    if (vendor == "AuthenticAMD") return DividerFloor{7, "about 7 cycles on AMD Zen 3, 4 and 5 cores, the fastest AMD divider"};
    if (vendor == "GenuineIntel")
        return DividerFloor{10, "about 10 cycles on Intel cores from Ice Lake on (21 on Skylake), the fastest Intel divider"};
    return std::nullopt;
}

std::string impossible_cycles(double cycles, const std::optional<DividerFloor>& floor) {
    if (!floor || cycles >= kImpossibleBelowFloor * floor->cycles) return "";
    return fixed(cycles, 2) + " cycles per remainder test would be faster than the divider can go (published: " +
           floor->source + "): time that the figure did not count, or a clock misread";
}

ClockVerdict judge_clock(const std::optional<ClockEstimate>& before, const std::optional<ClockEstimate>& after,
                         std::optional<double> kernel_mhz, std::optional<double> rate,
                         const std::optional<DividerFloor>& floor) {
    ClockVerdict v;
    double sum = 0;
    int n = 0;
    for (const auto& e : {before, after})
        if (e && e->hz > 0) {
            sum += e->hz;
            ++n;
        }
    if (n == 0) {
        v.flags.push_back("no estimate of the clock could be made on this processor");
        return v;
    }
    v.hz = sum / n;
    if (rate && *rate > 0) {
        const double cycles = *cycles_per_test(v.hz, rate);
        v.impossible_why = impossible_cycles(cycles, floor);
        if (v.impossible_why.empty()) v.cycles_per_test = cycles;
        else v.impossible_cycles = cycles;
    }
    if (before && after && before->hz > 0 && after->hz > 0 &&
        std::fabs(after->hz / before->hz - 1) > kClockTolerance / 2) {
        v.flags.push_back("the clock changed during the run: " + ghz(before->hz) + " before, " + ghz(after->hz) +
                          " after");
    }
    if (kernel_mhz && *kernel_mhz > 0) {
        double ratio = *v.hz / (*kernel_mhz * 1e6);
        if (std::fabs(ratio - 1) > kClockTolerance) {
            v.flags.push_back("the estimate (" + ghz(*v.hz) + ") is " + percent(std::fabs(ratio - 1), 0) + " " +
                              (ratio > 1 ? "above" : "below") + " the kernel's reported clock (" +
                              ghz(*kernel_mhz * 1e6) + "): " +
                              (ratio > 1 ? "boost, or a virtual machine that reports a nominal clock"
                                         : "a slowed or shared core, or a power-saving state"));
        }
    }
    return v;
}

std::string clock_text(const ClockVerdict& v, std::optional<double> kernel_mhz) {
    std::string s = "core clock:                ";
    if (!v.hz) return s + "unknown\n";
    s += "about " + ghz(*v.hz) + " (estimated";
    if (kernel_mhz) s += "; the kernel reports " + ghz(*kernel_mhz * 1e6);
    s += ")\n";
    if (v.cycles_per_test) {
        s += "cycles per remainder test: " + fixed(*v.cycles_per_test, 2) + "\n";
    }
    if (v.impossible_cycles) s += "cycles per remainder test: not shown: " + v.impossible_why + "\n";
    for (const std::string& flag : v.flags) s += "clock: warning: " + flag + "\n";
    return s;
}

}  // namespace factorize
