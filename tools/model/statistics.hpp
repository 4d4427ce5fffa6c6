// Order statistics, written once: every median and percentile that
// factorize_check reports (the rate over a run, the clock estimate, the
// rate a plan assumes) is the same linear interpolation between the two
// nearest ranks, so that the median of an even count is the mean of the
// middle two.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace factorize {

// Returns the q-quantile (0 <= q <= 1) of sorted, which must not be empty.
double quantile_of_sorted(const std::vector<double>& sorted, double q);

// Returns the same quantile of values unsorted, in linear time: values is
// rearranged (each call leaves it fit for another).
double quantile_of_unsorted(std::vector<double>& values, double q);

// Returns the q-quantile of values in any order; nothing when empty.
std::optional<double> quantile(std::vector<double> values, double q);

// Returns the median of values in any order; nothing when empty.
std::optional<double> median(std::vector<double> values);

// Returns the 95 % interval of the median of sorted values, from their
// order statistics and the binomial chance of each (no assumption about
// their distribution): at least 95 % coverage, the whole range below six
// values.
std::pair<double, double> median_interval_of_sorted(const std::vector<double>& sorted);

// Returns the robust spread of values about their median, as a share of
// it: 1.4826 times the median absolute deviation over the median, which is
// a normal distribution's σ and moves little for a few outliers. Nothing
// when empty or the median is not positive.
std::optional<double> relative_robust_sigma(const std::vector<double>& values);

// Returns z such that a standard normal exceeds it with chance p, 0 < p < 1.
double normal_upper_quantile(double p);

}  // namespace factorize
