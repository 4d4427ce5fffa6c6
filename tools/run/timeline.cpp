/*
 * Records the banner's arrival, each accepted line and per-member CPU-time notes, then turns them
 * into per-number rates. rate_samples times each line from the member's previous line or the
 * banner and divides its tests by that wall time and by the member's share of a core. The share
 * comes from CPU time interpolated at both ends when it is known, else from ShareOverTime, the
 * modelled share stepping down as members finish. rate_stats reduces the samples to quantiles, a
 * spread and a trend.
 */
#include "run/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "model/statistics.hpp"

namespace factorize {

void Timeline::banner(double ms) {
    // Only the first banner counts; later calls are ignored.
    if (!banner_ms_) banner_ms_ = ms;
}

void Timeline::add(const AcceptedLine& line, double ms) { entries_.push_back({line.number, line.tests, line.member, ms}); }

void Timeline::cpu_time(int64_t member, double ms, double cpu_seconds) {
    auto& notes = cpu_[member];
    // A note earlier than the last is dropped, keeping each member's notes in time order for
    // cpu_at.
    if (notes.empty() || ms >= notes.back().first) notes.emplace_back(ms, cpu_seconds);
}

std::optional<double> Timeline::cpu_at(int64_t member, double ms) const {
    auto it = cpu_.find(member);
    if (it == cpu_.end() || it->second.empty()) return std::nullopt;
    const auto& notes = it->second;
    // Allows a millisecond beyond the first and last notes before saying nothing.
    if (ms < notes.front().first - 1 || ms > notes.back().first + 1) return std::nullopt;
    for (size_t i = 0; i < notes.size(); ++i) {
        if (notes[i].first < ms) continue;
        if (i == 0 || notes[i].first - ms < 1) return notes[i].second;  // within a millisecond
        const auto &a = notes[i - 1], &b = notes[i];
        // Linear interpolation: notes at 1000 ms with 2.0 s and at 2000 ms with 3.0 s give 2.5 s
        // at 1500 ms.
        return a.second + (b.second - a.second) * (ms - a.first) / (b.first - a.first);
    }
    // Reached only when ms lies within a millisecond after the last note.
    return notes.back().second;
}

std::vector<double> Timeline::member_finish_ms() const {
    std::vector<double> finish;
    for (const TimelineEntry& e : entries_) {
        if (e.member < 0) continue;
        size_t m = static_cast<size_t>(e.member);
        // Members with no line keep -1 in the gaps the resize leaves.
        if (finish.size() <= m) finish.resize(m + 1, -1);
        finish[m] = std::max(finish[m], e.ms);
    }
    return finish;
}

namespace {

// The busy members' share of a core over time: piecewise constant, changing
// at each member's finish.
class ShareOverTime {
public:
    ShareOverTime(const Sharing& sharing, const std::vector<TimelineEntry>& entries) : dividers_(sharing.dividers) {
        const size_t members = sharing.block_tests.size();
        std::vector<uint64_t> done(members, 0);
        std::vector<double> last(members, 0);
        for (const TimelineEntry& e : entries) {
            if (e.member < 0 || static_cast<size_t>(e.member) >= members) continue;
            done[static_cast<size_t>(e.member)] += e.tests;
            last[static_cast<size_t>(e.member)] = std::max(last[static_cast<size_t>(e.member)], e.ms);
        }
        for (size_t m = 0; m < members; ++m)
            finishes_.push_back(done[m] >= sharing.block_tests[m] ? last[m] : INFINITY);
        std::sort(finishes_.begin(), finishes_.end());
    }

    // Returns the core-milliseconds one busy member had between from and to.
    double core_ms(double from, double to) const {
        // With four members and one finishing at 500 ms, core_ms(0, 1000) is member_share for 4
        // times 500 plus member_share for 3 times 500.
        double sum = 0, at = from;
        size_t finished = 0;
        while (finished < finishes_.size() && finishes_[finished] <= at) ++finished;
        while (at < to) {
            const double next = finished < finishes_.size() ? std::min(finishes_[finished], to) : to;
            sum += member_share(dividers_, finishes_.size() - finished) * (next - at);
            at = next;
            while (finished < finishes_.size() && finishes_[finished] <= at) ++finished;
        }
        return sum;
    }

private:
    Dividers dividers_;
    std::vector<double> finishes_;  // ascending; infinite for a member still busy at the end
};

}  // namespace

// Without a banner no first interval has a start, so there are no samples.
std::vector<RateSample> Timeline::rate_samples(const Sharing* sharing) const {
    std::vector<RateSample> samples;
    if (!banner_ms_) return samples;
    std::optional<ShareOverTime> shares;
    if (sharing) shares.emplace(*sharing, entries_);
    std::map<int64_t, double> previous;  // per member: its previous line's arrival
    for (const TimelineEntry& e : entries_) {
        if (e.member < 0) continue;
        auto it = previous.find(e.member);
        const double from = it == previous.end() ? *banner_ms_ : it->second;
        const double since = e.ms - from;
        // The previous arrival is updated even for skipped lines, so each interval starts at the
        // member's last line, timed or not.
        previous[e.member] = e.ms;
        if (since < kMinSampleMs || e.tests == 0) continue;
        RateSample s;
        s.ms = e.ms;
        s.member = e.member;
        s.number = e.number;
        s.member_rate = static_cast<double>(e.tests) / (since / 1000);
        const std::optional<double> cpu_from = cpu_at(e.member, from), cpu_to = cpu_at(e.member, e.ms);
        if (cpu_from && cpu_to && *cpu_to > *cpu_from) {
            // Timed by its CPU time, a number needs enough of it that the
            // reading's lag behind the line (a millisecond or so) is noise.
            if ((*cpu_to - *cpu_from) * 1000 < kMinSampleCpuMs) continue;
            // 150 ms of CPU over 300 ms of wall time at a scale of 1 gives a share of 0.5, so a
            // member rate of 1000 tests per second becomes 2000 per core.
            s.share = (*cpu_to - *cpu_from) * 1000 * (sharing ? sharing->core_seconds_per_cpu_second : 1) / since;
        } else
            s.share = shares ? shares->core_ms(from, e.ms) / since : 1;
        // A zero share leaves the member's own rate rather than dividing by zero.
        s.rate = s.share > 0 ? s.member_rate / s.share : s.member_rate;
        samples.push_back(s);
    }
    return samples;
}

std::optional<RateStats> rate_stats(const std::vector<RateSample>& samples) {
    if (samples.empty()) return std::nullopt;
    std::vector<double> rates;
    double first_ms = samples.front().ms, last_ms = samples.front().ms;
    for (const RateSample& s : samples) {
        rates.push_back(s.rate);
        first_ms = std::min(first_ms, s.ms);
        last_ms = std::max(last_ms, s.ms);
    }
    // quantile_of_sorted needs the rates in ascending order.
    std::sort(rates.begin(), rates.end());
    RateStats stats;
    stats.samples = rates.size();
    stats.median = quantile_of_sorted(rates, 0.5);
    stats.p10 = quantile_of_sorted(rates, 0.10);
    stats.p25 = quantile_of_sorted(rates, 0.25);
    stats.p75 = quantile_of_sorted(rates, 0.75);
    stats.p90 = quantile_of_sorted(rates, 0.90);
    stats.relative_spread = stats.median > 0 ? (stats.p75 - stats.p25) / stats.median : 0;
    // The trend compares the run's first and last quarters of time; each
    // needs a few samples to say anything.
    const double span = last_ms - first_ms;
    std::vector<double> first, last;
    for (const RateSample& s : samples) {
        // Quarters are by time, not by sample count; on a short span one sample can fall in both.
        if (s.ms <= first_ms + span / 4) first.push_back(s.rate);
        if (s.ms >= last_ms - span / 4) last.push_back(s.rate);
    }
    if (span > 0 && first.size() >= 3 && last.size() >= 3) {
        stats.first_quarter_median = median(first);
        stats.last_quarter_median = median(last);
        // The trend needs a positive first-quarter median: 900 then 810 gives -0.1.
        if (*stats.first_quarter_median > 0)
            stats.trend = *stats.last_quarter_median / *stats.first_quarter_median - 1;
    }
    return stats;
}


}  // namespace factorize
