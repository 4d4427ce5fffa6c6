#include "model/bootstrap.hpp"

#include <algorithm>
#include <cmath>

#include "model/statistics.hpp"

namespace factorize {
namespace {

double mean_of(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Returns the mean of a run resampled in blocks of consecutive samples:
// the blocks' samples summed in the order they are drawn, n in all.
double resampled_mean(const std::vector<double>& run, Draws& draws) {
    const size_t n = run.size(), length = block_length(n);
    double sum = 0;
    size_t taken = 0;
    while (taken < n) {
        const size_t start = draws.below(n - length + 1);
        const size_t end = std::min(start + length, start + (n - taken));
        for (size_t i = start; i < end; ++i) sum += run[i];
        taken += end - start;
    }
    return sum / static_cast<double>(n);
}

// Returns a side's typical rate in one replicate.
double resampled_typical(const SideSamples& side, Draws& draws) {
    double sum = 0;
    for (size_t r = 0; r < side.size(); ++r) {
        const std::vector<double>& run = side.size() > 1 ? side[draws.below(side.size())] : side[r];
        sum += resampled_mean(run, draws);
    }
    return sum / static_cast<double>(side.size());
}

}  // namespace

size_t Draws::below(size_t n) {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<size_t>(z % n);
}

std::optional<double> typical_rate(const SideSamples& side) {
    if (side.empty()) return std::nullopt;
    double sum = 0;
    for (const std::vector<double>& run : side) {
        if (run.empty()) return std::nullopt;
        sum += mean_of(run);
    }
    return sum / static_cast<double>(side.size());
}

size_t block_length(size_t n) {
    return std::max<size_t>(1, std::min(n, static_cast<size_t>(std::lround(std::cbrt(static_cast<double>(n))))));
}

std::string verdict_of(double low, double high) {
    if (low > kNoChangeTolerance) return "faster";
    if (high < -kNoChangeTolerance) return "slower";
    return "no change shown";
}

std::optional<RateInterval> typical_interval(const SideSamples& side, uint64_t seed, int replicates) {
    const std::optional<double> rate = typical_rate(side);
    if (!rate) return std::nullopt;
    Draws draws(seed);
    std::vector<double> rates;
    rates.reserve(static_cast<size_t>(replicates));
    for (int i = 0; i < replicates; ++i) rates.push_back(resampled_typical(side, draws));
    std::sort(rates.begin(), rates.end());
    return RateInterval{*rate, quantile_of_sorted(rates, 0.025), quantile_of_sorted(rates, 0.975)};
}

std::optional<Change> change_between(const SideSamples& a, const SideSamples& b, uint64_t seed, int replicates) {
    const std::optional<double> rate_a = typical_rate(a), rate_b = typical_rate(b);
    if (!rate_a || !rate_b || *rate_a <= 0) return std::nullopt;
    Change change;
    change.estimate = *rate_b / *rate_a - 1;
    change.runs_resampled = a.size() > 1 || b.size() > 1;
    Draws draws(seed);
    std::vector<double> changes;
    changes.reserve(static_cast<size_t>(replicates));
    for (int i = 0; i < replicates; ++i) {
        const double ta = resampled_typical(a, draws);
        const double tb = resampled_typical(b, draws);
        if (ta > 0) changes.push_back(tb / ta - 1);
    }
    if (changes.empty()) return std::nullopt;
    std::sort(changes.begin(), changes.end());
    change.low = quantile_of_sorted(changes, 0.025);
    change.high = quantile_of_sorted(changes, 0.975);
    change.verdict = verdict_of(change.low, change.high);
    return change;
}

}  // namespace factorize
