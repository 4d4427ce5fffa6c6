#include "run/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "model/statistics.hpp"

namespace factorize {

void Timeline::banner(double ms) {
    if (!banner_ms_) banner_ms_ = ms;
}

void Timeline::add(const AcceptedLine& line, double ms) { entries_.push_back({line.number, line.tests, line.member, ms}); }

std::vector<double> Timeline::member_finish_ms() const {
    std::vector<double> finish;
    for (const TimelineEntry& e : entries_) {
        if (e.member < 0) continue;
        size_t m = static_cast<size_t>(e.member);
        if (finish.size() <= m) finish.resize(m + 1, -1);
        finish[m] = std::max(finish[m], e.ms);
    }
    return finish;
}

std::vector<RateSample> Timeline::rate_samples() const {
    std::vector<RateSample> samples;
    if (!banner_ms_) return samples;
    std::map<int64_t, double> previous;  // per member: its previous line's arrival
    for (const TimelineEntry& e : entries_) {
        if (e.member < 0) continue;
        auto it = previous.find(e.member);
        double since = e.ms - (it == previous.end() ? *banner_ms_ : it->second);
        previous[e.member] = e.ms;
        if (since >= kMinSampleMs && e.tests > 0)
            samples.push_back({e.ms, e.member, e.number, static_cast<double>(e.tests) / (since / 1000)});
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
        if (s.ms <= first_ms + span / 4) first.push_back(s.rate);
        if (s.ms >= last_ms - span / 4) last.push_back(s.rate);
    }
    if (span > 0 && first.size() >= 3 && last.size() >= 3) {
        stats.first_quarter_median = median(first);
        stats.last_quarter_median = median(last);
        if (*stats.first_quarter_median > 0)
            stats.trend = *stats.last_quarter_median / *stats.first_quarter_median - 1;
    }
    return stats;
}


}  // namespace factorize
