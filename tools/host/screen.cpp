#include "host/screen.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "host/calibrate.hpp"
#include "host/cgroup.hpp"
#include "host/probe.hpp"
#include "model/primes.hpp"
#include "model/range.hpp"
#include "run/thread_times.hpp"

namespace factorize {
namespace {

// A sample is the rate over this much of a thread's CPU time.
constexpr double kSampleCpuSeconds = 0.05;
// Remainder tests a call of the loop makes, and calls between looks at the
// clocks: a look costs a system call (the thread's CPU clock), so it comes
// every quarter of a millisecond or so, not after every call.
constexpr uint64_t kChunk = 1 << 14;
constexpr int kChunksPerLook = 8;

std::optional<double> wait_seconds_of_this_thread() {
    const auto times = read_thread(getpid(), static_cast<pid_t>(syscall(SYS_gettid)));
    if (!times || !times->wait_ns) return std::nullopt;
    return static_cast<double>(*times->wait_ns) * 1e-9;
}

// Divides p by the candidates 2, 3, ... on cpu, pinned, from go until end,
// and fills core; false when the thread could not be pinned.
bool divide_on(int cpu, uint64_t p, const std::atomic<bool>& go, const std::atomic<int64_t>& end_ns, ScreenCore& core) {
    core.cpu = cpu;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
    while (!go.load()) std::this_thread::yield();
    const std::chrono::steady_clock::time_point end{std::chrono::nanoseconds(end_ns.load())};
    const auto start = std::chrono::steady_clock::now();
    const std::optional<double> wait_start = wait_seconds_of_this_thread();
    const double cpu_start = thread_cpu_seconds();
    double sample_cpu = cpu_start;
    uint64_t sample_tests = 0, candidate = 2;
    while (std::chrono::steady_clock::now() < end) {
        for (int call = 0; call < kChunksPerLook; ++call) {
            // No candidate below a prime divides it: every chunk is whole,
            // and what is counted is what was tested.
            const uint64_t reached = trial_division_span(p, candidate, candidate + kChunk - 1);
            core.tests += reached - candidate;
            sample_tests += reached - candidate;
            candidate = reached > p - kChunk ? 2 : reached;
        }
        const double now_cpu = thread_cpu_seconds();
        if (now_cpu - sample_cpu >= kSampleCpuSeconds) {
            core.samples.push_back(static_cast<double>(sample_tests) / (now_cpu - sample_cpu));
            sample_tests = 0;
            sample_cpu = now_cpu;
        }
    }
    core.cpu_seconds = thread_cpu_seconds() - cpu_start;
    core.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (const std::optional<double> wait_end = wait_seconds_of_this_thread(); wait_start && wait_end)
        core.wait_seconds = *wait_end - *wait_start;
    return true;
}

}  // namespace

Screen screen_cpus(const std::vector<int>& cpus, double seconds) {
    Screen screen;
    screen.prime = kBenchmarkRange.last;
    while (!is_prime(screen.prime)) --screen.prime;
    screen.seconds = seconds;
    screen.cores.resize(cpus.size());
    const CpuLimits limits = cpu_limits();
    const std::optional<Throttling> throttled_before = throttling(limits.quota);
    const CpuTimes times_before = cpu_times(cpus);
    std::atomic<bool> go{false};
    std::atomic<int64_t> end_ns{0};
    std::vector<char> pinned(cpus.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cpus.size(); ++i)
        threads.emplace_back([&, i] { pinned[i] = divide_on(cpus[i], screen.prime, go, end_ns, screen.cores[i]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all pinned and waiting
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    end_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
    go = true;
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < cpus.size(); ++i)
        if (!pinned[i]) screen.error = "cannot pin a thread to CPU " + std::to_string(cpus[i]);
    if (const std::optional<Throttling> after = throttling(limits.quota); throttled_before && after)
        screen.throttled_seconds = after->throttled_seconds - throttled_before->throttled_seconds;
    screen.steal_share = steal_share(times_before, cpu_times(cpus));
    return screen;
}

}  // namespace factorize
