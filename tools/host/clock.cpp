#include "host/clock.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <thread>
#include <tuple>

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

// Collects tries estimates on the calling thread's CPU, having kept the
// core busy for warm_ms first (out of any idle state; along a run a member
// keeps it so).
void estimate_here(int tries, std::vector<double>& out, int warm_ms = 20) {
    constexpr uint64_t kShort = 50000, kLong = 300000;  // about 5 and 30 million cycles
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(warm_ms);
    while (std::chrono::steady_clock::now() < until) add_chain(1000);
    for (int i = 0; i < tries; ++i) {
        double t_short = time_chain(kShort);
        double t_long = time_chain(kLong);
        if (t_long > t_short) out.push_back(static_cast<double>((kLong - kShort) * kAddsPerIteration) / (t_long - t_short));
    }
}

// Pins the calling thread to cpu; false where it may not run there.
bool pin_here(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}
#endif

}  // namespace

std::optional<ClockEstimate> clock_estimate_of(std::vector<double> tries_hz, std::vector<int> cpus) {
    if (tries_hz.empty()) return std::nullopt;
    std::sort(tries_hz.begin(), tries_hz.end());
    ClockEstimate e;
    e.tries = static_cast<int>(tries_hz.size());
    e.low_hz = tries_hz.front();
    e.high_hz = tries_hz.back();
    e.hz = quantile_of_sorted(tries_hz, 0.5);
    std::tie(e.median_low_hz, e.median_high_hz) = median_interval_of_sorted(tries_hz);
    e.cpus = std::move(cpus);
    return e;
}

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
            pinned = pin_here(cpu);
            if (pinned) estimate_here(tries, here);
        });
        worker.join();
        if (!pinned || here.empty()) continue;
        estimate.cpus.push_back(cpu);
        all.insert(all.end(), here.begin(), here.end());
    }
    return clock_estimate_of(std::move(all), std::move(estimate.cpus));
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

ClockAlong::ClockAlong(std::vector<int> cpus, double shortest_gap, double longest_gap) : cpus_(std::move(cpus)) {
#if defined(__x86_64__)
    if (!cpus_.empty()) thread_ = std::thread([this, shortest_gap, longest_gap] { run(shortest_gap, longest_gap); });
#else
    (void)shortest_gap;
    (void)longest_gap;
#endif
}

ClockAlong::~ClockAlong() { stop(); }

void ClockAlong::run(double shortest_gap, double longest_gap) {
#if defined(__x86_64__)
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto after = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    Clock::time_point next = start + after(shortest_gap);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        for (int cpu : cpus_) {
            if (stopping_) break;
            lock.unlock();
            std::vector<double> here;
            // One try, after 2 ms to wake a core the run has left idle.
            if (pin_here(cpu)) estimate_here(1, here, 2);
            lock.lock();
            tries_.insert(tries_.end(), here.begin(), here.end());
            if (!here.empty() && std::find(used_.begin(), used_.end(), cpu) == used_.end()) used_.push_back(cpu);
        }
        const double so_far = std::chrono::duration<double>(Clock::now() - start).count();
        next += after(std::clamp(so_far / 10, shortest_gap, longest_gap));
    }
#else
    (void)shortest_gap;
    (void)longest_gap;
#endif
}

std::optional<ClockEstimate> ClockAlong::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        result_ = clock_estimate_of(tries_, used_);
    }
    return result_;
}

ClockVerdict judge_clock(const ClockMoments& moments, std::optional<double> kernel_mhz, std::optional<double> rate,
                         const std::optional<DividerFloor>& floor) {
    ClockVerdict v;
    v.kernel_mhz = kernel_mhz;
    double weighted = 0;
    int tries = 0;
    for (const std::optional<ClockEstimate>* m : {&moments.before, &moments.along, &moments.after}) {
        const std::optional<ClockEstimate>& e = *m;
        if (!e || !(e->hz > 0)) continue;
        // An estimate made without its interval (an older record's) stands for one point.
        const double low = e->median_low_hz > 0 ? e->median_low_hz : e->hz;
        const double high = e->median_high_hz > 0 ? e->median_high_hz : e->hz;
        const int n = std::max(e->tries, 1);
        weighted += e->hz * n;
        tries += n;
        // A short run's few tries along it (one a CPU a visit) count toward
        // the point; their range is no interval of a median until there are
        // enough of them, and the moments around such a run are close to it.
        if (m == &moments.along && n < kFewestTriesForInterval) continue;
        v.low_hz = v.low_hz > 0 ? std::min(v.low_hz, low) : low;
        v.high_hz = std::max(v.high_hz, high);
    }
    if (tries == 0) {
        v.flags.push_back("no estimate of the clock could be made on this processor");
        return v;
    }
    // The tries along the run time the clock the run had; the moments
    // around it only bound it.
    const bool along = moments.along && moments.along->tries >= kFewestTriesForInterval && moments.along->hz > 0;
    v.hz = along ? moments.along->hz : weighted / tries;
    v.low_hz = v.low_hz > 0 ? std::min(v.low_hz, *v.hz) : *v.hz;
    v.high_hz = std::max(v.high_hz, *v.hz);
    v.cycles = cycles_within(*v.hz, v.low_hz, v.high_hz, rate, floor);
    const auto& before = moments.before;
    const auto& after = moments.after;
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

std::string clock_text(const ClockVerdict& v) {
    std::string s = "core clock:                ";
    if (!v.hz) return s + "unknown\n";
    s += "about " + ghz(*v.hz);
    if (v.high_hz > v.low_hz) s += " [" + fixed(v.low_hz / 1e9, 2) + ", " + fixed(v.high_hz / 1e9, 2) + "]";
    s += " (estimated";
    if (v.kernel_mhz) s += "; the kernel reports " + ghz(*v.kernel_mhz * 1e6);
    s += ")\n";
    if (v.cycles && !v.cycles->impossible) s += "cycles per remainder test: " + cycles_text(*v.cycles) + "\n";
    if (v.cycles && v.cycles->impossible) s += "cycles per remainder test: not shown: " + v.cycles->why + "\n";
    for (const std::string& flag : v.flags) s += "clock: warning: " + flag + "\n";
    return s;
}

}  // namespace factorize
