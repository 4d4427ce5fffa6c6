// The one quantile that every median and percentile of factorize_check
// uses: linear interpolation between the nearest ranks.
#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
