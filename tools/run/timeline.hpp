// When each line of a run arrived, and what that says about the division
// rate over the run: each member's finish, and the per-core rate measured
// number by number, so that throttling or a noisy neighbour shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model/sharing.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// A number is timed only when its member spent at least this long on it,
// and, where its CPU time is known, had kMinSampleCpuMs of CPU time: the
// arrival of a line, and the reading of its member's CPU time after it, are
// known to about a millisecond.
constexpr double kMinSampleMs = 200;
constexpr double kMinSampleCpuMs = 50;

struct TimelineEntry {
    uint64_t number = 0;
    uint64_t tests = 0;
    int64_t member = -1;
    double ms = 0;  // arrival, milliseconds since the start
};

// One number's rate: its remainder tests over the time since its member's
// previous line (or the banner), per member and per core. Where the member's
// CPU time is known at both ends, its share of a core is the CPU time it got
// over that wall time (each CPU second worth what the SMT model says);
// otherwise the model of who divides when gives it.
struct RateSample {
    double ms = 0;           // when the number's line arrived
    int64_t member = 0;
    uint64_t number = 0;
    double member_rate = 0;  // remainder tests per second of the member
    double share = 1;        // of a core's divider the member had, on average over that time
    double rate = 0;         // remainder tests per second per core: member_rate / share
};

// How the members shared the cores: the model of who divides when, and each
// busy member's whole block (index = member), so that a member counts as
// busy until its last line, or to the end when its block was not done.
struct Sharing {
    Dividers dividers;
    std::vector<uint64_t> block_tests;
    double core_seconds_per_cpu_second = 1;  // for shares from CPU time
};

struct RateStats {
    uint64_t samples = 0;
    double median = 0, p10 = 0, p25 = 0, p75 = 0, p90 = 0;
    double relative_spread = 0;                  // (p75 - p25) / median
    std::optional<double> first_quarter_median;  // over the first quarter of the run's time
    std::optional<double> last_quarter_median;   // and its last
    std::optional<double> trend;                 // last / first - 1
};

class Timeline {
public:
    // Notes the banner's arrival: every member's first number starts then.
    void banner(double ms);
    void add(const AcceptedLine& line, double ms);
    // Notes that member had used cpu_seconds of CPU time by ms.
    void cpu_time(int64_t member, double ms, double cpu_seconds);
    // Says whether any member's CPU time was noted.
    bool has_cpu_times() const { return !cpu_.empty(); }
    // Returns the member's CPU seconds at its last note (its last line), or
    // nothing before any note.
    std::optional<double> last_cpu_time(int64_t member) const {
        const auto it = cpu_.find(member);
        if (it == cpu_.end() || it->second.empty()) return std::nullopt;
        return it->second.back().second;
    }

    const std::vector<TimelineEntry>& entries() const { return entries_; }
    std::optional<double> banner_ms() const { return banner_ms_; }
    // Returns each member's last arrival (index = member), -1 for none.
    std::vector<double> member_finish_ms() const;
    // Returns the numbers long enough to time, in arrival order; per core
    // by sharing, or with a whole core a member when there is none.
    std::vector<RateSample> rate_samples(const Sharing* sharing = nullptr) const;

private:
    // The member's CPU seconds at ms, between the notes around it; nothing
    // outside them.
    std::optional<double> cpu_at(int64_t member, double ms) const;

    std::optional<double> banner_ms_;
    std::vector<TimelineEntry> entries_;
    std::map<int64_t, std::vector<std::pair<double, double>>> cpu_;  // per member: (ms, CPU seconds), in time order
};

// Returns the statistics of samples; nothing when there are none.
std::optional<RateStats> rate_stats(const std::vector<RateSample>& samples);


}  // namespace factorize
