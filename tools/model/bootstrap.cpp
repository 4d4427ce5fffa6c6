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

// A run as running sums (sums[i] the sum of its first i samples), so that a
// block of any length is summed by one subtraction, with the divisor its
// blocks' starts are drawn by: a replicate then costs its draws, not a sum
// over every sample nor a division.
struct RunningSums {
    std::vector<double> sums;
    size_t length;   // of a block
    Divisor starts;  // how many places a block can start at

    explicit RunningSums(const std::vector<double>& run)
        : sums(run.size() + 1), length(block_length(run.size())), starts(run.size() - length + 1) {
        for (size_t i = 0; i < run.size(); ++i) sums[i + 1] = sums[i] + run[i];
    }
};

std::vector<RunningSums> running_sums(const SideSamples& side) {
    std::vector<RunningSums> sums;
    sums.reserve(side.size());
    for (const std::vector<double>& run : side) sums.emplace_back(run);
    return sums;
}

// Returns the mean of a run resampled in blocks of consecutive samples,
// n in all, from its running sums.
double resampled_mean(const RunningSums& run, Draws& draws) {
    const size_t n = run.sums.size() - 1, length = run.length;
    double sum = 0;
    size_t taken = 0;
    while (taken < n) {
        const size_t start = draws.below(run.starts);
        const size_t end = std::min(start + length, start + (n - taken));
        sum += run.sums[end] - run.sums[start];
        taken += end - start;
    }
    return sum / static_cast<double>(n);
}

// Returns a side's typical rate in one replicate.
double resampled_typical(const std::vector<RunningSums>& side, Draws& draws) {
    double sum = 0;
    for (size_t r = 0; r < side.size(); ++r) {
        const RunningSums& run = side.size() > 1 ? side[draws.below(side.size())] : side[r];
        sum += resampled_mean(run, draws);
    }
    return sum / static_cast<double>(side.size());
}

}  // namespace

uint64_t Draws::next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

size_t Draws::below(size_t n) { return static_cast<size_t>(next() % n); }

size_t Draws::below(const Divisor& n) { return static_cast<size_t>(n.remainder(next())); }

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
    const std::vector<RunningSums> sums = running_sums(side);
    std::vector<double> rates;
    rates.reserve(static_cast<size_t>(replicates));
    for (int i = 0; i < replicates; ++i) rates.push_back(resampled_typical(sums, draws));
    const double low = quantile_of_unsorted(rates, 0.025);
    return RateInterval{*rate, low, quantile_of_unsorted(rates, 0.975)};
}

std::optional<Change> change_between(const SideSamples& a, const SideSamples& b, uint64_t seed, int replicates) {
    const std::optional<double> rate_a = typical_rate(a), rate_b = typical_rate(b);
    if (!rate_a || !rate_b || *rate_a <= 0) return std::nullopt;
    Change change;
    change.estimate = *rate_b / *rate_a - 1;
    change.runs_resampled = a.size() > 1 || b.size() > 1;
    Draws draws(seed);
    const std::vector<RunningSums> sums_a = running_sums(a), sums_b = running_sums(b);
    std::vector<double> changes;
    changes.reserve(static_cast<size_t>(replicates));
    for (int i = 0; i < replicates; ++i) {
        const double ta = resampled_typical(sums_a, draws);
        const double tb = resampled_typical(sums_b, draws);
        if (ta > 0) changes.push_back(tb / ta - 1);
    }
    if (changes.empty()) return std::nullopt;
    change.low = quantile_of_unsorted(changes, 0.025);
    change.high = quantile_of_unsorted(changes, 0.975);
    change.verdict = verdict_of(change.low, change.high);
    return change;
}

}  // namespace factorize
