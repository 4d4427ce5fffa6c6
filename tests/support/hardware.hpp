// What this machine's processor does, measured by the tests' own code or
// taken from its vendor, never from the project: the published divider for
// the processor, the clock by a chain of dependent additions, and the
// division rate of a loop of independent 64-bit divisions. Tests set the
// project's figures against these.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Returns the divider's figure for this machine's processor as its vendor
// publishes it: cycles per independent 64-bit division whose quotient fits
// in 32 bits. Nothing for a processor the table does not know.
inline std::optional<double> published_cycles() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, vendor;
    int family = -1, model = -1;
    while (std::getline(cpuinfo, line) && (vendor.empty() || family < 0 || model < 0)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = line.substr(colon + 2);
        if (key == "vendor_id") vendor = value;
        else if (key == "cpu family") family = std::stoi(value);
        else if (key == "model") model = std::stoi(value);
    }
    if (vendor == "AuthenticAMD" && (family == 0x19 || family == 0x1A)) return 7;  // Zen 3, 4 and 5
    if (vendor != "GenuineIntel" || family != 6) return std::nullopt;
    for (int skylake : {78, 85, 94, 142, 158, 165, 166})  // Skylake to Comet Lake, and their servers
        if (model == skylake) return 21;
    for (int ice_lake_on : {106, 108, 125, 126, 140, 141, 143, 151, 154, 167, 170, 172, 173, 174, 183, 186, 191, 207})
        if (model == ice_lake_on) return 10;  // Ice Lake and every core since
    return std::nullopt;
}

// Returns the seconds of CPU time this thread has used.
inline double own_thread_seconds() {
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Returns this CPU's clock by a chain the test times itself: dependent
// register additions, one a cycle on every x86-64 core since the P6, 16 a
// loop iteration (the loop's own counter runs beside the chain), timed by
// the thread's CPU clock so that a busy machine's preemption is not
// counted; the median of seven tries (or as many as asked).
inline std::optional<double> own_chain_hz(int count = 7) {
#if defined(__x86_64__)
    constexpr uint64_t kIterations = 4'000'000;
    std::vector<double> tries;
    for (int t = 0; t < count; ++t) {
        const double start = own_thread_seconds();
        uint64_t x = 1, n = kIterations;
        asm volatile(
            "1:\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "dec %1\n\tjnz 1b"
            : "+r"(x), "+r"(n)
            :
            : "cc");
        tries.push_back(16.0 * kIterations / (own_thread_seconds() - start));
    }
    std::sort(tries.begin(), tries.end());
    return tries[tries.size() / 2];
#else
    return std::nullopt;
#endif
}

// Returns the divisions a second of this thread's CPU time that a loop of
// independent 64-bit divisions makes: divq itself, written here so that no
// compiler narrows it, the dividend near the benchmark's numbers and the
// divisors small, as in trial division. Each division depends on none
// before it, so the loop runs at the divider's throughput, which is the
// figure its vendor publishes. The median of five tries of about 0.05 s
// (or as many as asked).
inline std::optional<double> own_division_rate(int count = 5) {
#if defined(__x86_64__)
    constexpr uint64_t kDivisions = 10'000'000;
    std::vector<double> tries;
    for (int t = 0; t < count; ++t) {
        const uint64_t n = 2000000011 + static_cast<uint64_t>(t);
        uint64_t hits = 0;
        const double start = own_thread_seconds();
        for (uint64_t d = 3; d < 3 + kDivisions; ++d) {
            uint64_t quotient, remainder;
            asm volatile("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(n), "d"(uint64_t{0}), "r"(d) : "cc");
            hits += remainder == 0;
        }
        const double seconds = own_thread_seconds() - start;
        if (hits > kDivisions) return std::nullopt;  // keeps the loop's results alive
        tries.push_back(static_cast<double>(kDivisions) / seconds);
    }
    std::sort(tries.begin(), tries.end());
    return tries[tries.size() / 2];
#else
    return std::nullopt;
#endif
}

// Returns the cycles the test's own loop of divisions takes, each round's
// division timed between two timings of the own chain, so that a clock the
// host moves between moments moves both alike: the median of five rounds
// of about 0.2 s. A division rate over a clock timed once, seconds apart,
// read 8.39 cycles here against Intel's published 10.
inline std::optional<double> own_cycles() {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        const std::optional<double> before = own_chain_hz(3), divisions = own_division_rate(1), after = own_chain_hz(3);
        if (!before || !divisions || !after) return std::nullopt;
        rounds.push_back((*before + *after) / 2 / *divisions);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

}  // namespace testing_support
