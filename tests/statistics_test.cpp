// The one quantile that every median and percentile of factorize_check
// uses: linear interpolation between the nearest ranks.
#include <gtest/gtest.h>

#include <vector>

#include "model/bootstrap.hpp"
#include "model/statistics.hpp"

namespace {

using namespace factorize;

TEST(Quantile, InterpolatesBetweenTheNearestRanks) {
    struct {
        const char* context;
        std::vector<double> values;
        double q;
        double expected;
    } const cases[] = {
        // Medians: of an even count, the mean of the middle two (never the
        // upper one, which would favour the faster of two runs).
        {"one value", {7}, 0.5, 7},
        {"two values", {5e8, 6e8}, 0.5, 5.5e8},
        {"an odd count, unsorted", {3, 1, 2}, 0.5, 2},
        {"an even count, unsorted", {4, 1, 3, 2}, 0.5, 2.5},
        // The ends and the points between ranks.
        {"the lowest", {10, 20, 30, 40, 50}, 0, 10},
        {"the highest", {10, 20, 30, 40, 50}, 1, 50},
        {"a quarter, on a rank", {10, 20, 30, 40, 50}, 0.25, 20},
        {"the 10th percentile, between ranks", {10, 20, 30, 40, 50}, 0.1, 14},
        {"the 90th percentile, between ranks", {10, 20, 30, 40, 50}, 0.9, 46},
    };
    for (const auto& c : cases) {
        std::optional<double> q = quantile(c.values, c.q);
        ASSERT_TRUE(q) << c.context;
        EXPECT_DOUBLE_EQ(*q, c.expected) << c.context;
    }
    EXPECT_DOUBLE_EQ(*median({4, 1, 3, 2}), 2.5);
}

TEST(Quantile, OfNothingIsNothing) {
    EXPECT_FALSE(quantile({}, 0.5));
    EXPECT_FALSE(median({}));
}

// The ranks the binomial tables of the median's 95 % interval give (the
// values 1 to n, so a value is its rank): the widest interval with each
// side's chance at most 2.5 %, whatever the values' distribution.
TEST(MedianInterval, IsTheRanksTheBinomialTablesGive) {
    struct {
        size_t n;
        double low, high;  // ranks, from 1
    } const cases[] = {
        {1, 1, 1}, {5, 1, 5},  // too few to leave any value out
        {6, 1, 6}, {11, 2, 10}, {22, 6, 17}, {30, 10, 21}, {100, 40, 61},
    };
    for (const auto& c : cases) {
        std::vector<double> ranks;
        for (size_t r = 1; r <= c.n; ++r) ranks.push_back(static_cast<double>(r));
        const auto [low, high] = median_interval_of_sorted(ranks);
        EXPECT_EQ(low, c.low) << c.n << " values";
        EXPECT_EQ(high, c.high) << c.n << " values";
    }
}

// A run of 400 samples at 1.0 with a slow stretch at 0.8: once all in a
// row (a noisy neighbour's minutes), once scattered through the run.
std::vector<double> run_with_slow(bool in_a_row) {
    std::vector<double> run(400, 1.0);
    for (size_t i = 0; i < 120; ++i) run[in_a_row ? 100 + i : i * 400 / 120] = 0.8;
    for (size_t i = 0; i < run.size(); ++i) run[i] *= 1 + 0.001 * static_cast<double>(i % 7);
    return run;
}

TEST(Bootstrap, ResamplesBlocksOfConsecutiveNumbers) {
    const SideSamples steady = {std::vector<double>(400, 1.0)};
    const std::optional<Change> in_a_row = change_between(steady, {run_with_slow(true)});
    const std::optional<Change> scattered = change_between(steady, {run_with_slow(false)});
    ASSERT_TRUE(in_a_row && scattered);
    EXPECT_NEAR(in_a_row->estimate, scattered->estimate, 1e-3) << "nearly the same values, so the same estimate";
    // Consecutive slow numbers move together: resampled in blocks, they
    // widen the interval more than the same numbers spread out.
    EXPECT_GT(in_a_row->high - in_a_row->low, scattered->high - scattered->low);
    EXPECT_FALSE(in_a_row->runs_resampled);
}

TEST(Bootstrap, ResamplesRunsWhenASideHasSeveral) {
    auto run_at = [](double rate) {
        std::vector<double> run(200);
        for (size_t i = 0; i < run.size(); ++i) run[i] = rate * (1 + 0.002 * static_cast<double>(i % 5));
        return run;
    };
    // Runs that agree, and runs that disagree by 6 %: the interval says so.
    const SideSamples agree = {run_at(1.0), run_at(1.0), run_at(1.0)};
    const SideSamples disagree = {run_at(0.97), run_at(1.0), run_at(1.03)};
    const std::optional<Change> tight = change_between(agree, {run_at(1.0), run_at(1.0)});
    const std::optional<Change> wide = change_between(disagree, {run_at(1.0), run_at(1.0)});
    ASSERT_TRUE(tight && wide);
    EXPECT_TRUE(wide->runs_resampled);
    EXPECT_GT(wide->high - wide->low, 5 * (tight->high - tight->low));
    EXPECT_EQ(wide->verdict, "no change shown");
    // The same inputs and seed give the same interval.
    const std::optional<Change> again = change_between(disagree, {run_at(1.0), run_at(1.0)});
    EXPECT_EQ(again->low, wide->low);
    EXPECT_EQ(again->high, wide->high);
}

// The whole interval must lie beyond the tolerance: a rule that looked at
// the midpoint, or at one end only, fails one of the cases marked so.
TEST(Bootstrap, CallsAChangeOnlyBeyondTheTolerance) {
    struct {
        const char* context;
        double low, high;
        const char* verdict;
    } const cases[] = {
        // Wholly beyond the tolerance.
        {"wholly above", 0.02, 0.05, "faster"},
        {"wholly below", -0.05, -0.02, "slower"},
        {"just above the tolerance", 0.0101, 0.0102, "faster"},
        {"just below minus the tolerance", -0.0102, -0.0101, "slower"},
        // Clear of zero but partly inside the tolerance (midpoint beyond it).
        {"above zero, low end inside", 0.005, 0.05, "no change shown"},
        {"below zero, high end inside", -0.05, -0.005, "no change shown"},
        {"low end on the tolerance itself", 0.01, 0.05, "no change shown"},
        // Wholly inside, or across zero.
        {"inside, above zero", 0.002, 0.008, "no change shown"},
        {"inside, below zero", -0.009, -0.002, "no change shown"},
        {"across zero, reaching beyond on one side", -0.01, 0.03, "no change shown"},
        {"across zero, reaching beyond on both", -0.04, 0.04, "no change shown"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict_of(c.low, c.high), c.verdict) << c.context;
    EXPECT_FALSE(change_between({}, {{1.0}})) << "a side without samples";
}

}  // namespace
