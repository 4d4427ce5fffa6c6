#include "model/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace factorize {

double quantile_of_sorted(const std::vector<double>& sorted, double q) {
    if (sorted.size() == 1) return sorted[0];
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto low = static_cast<size_t>(std::floor(at));
    const size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (at - static_cast<double>(low)) * (sorted[high] - sorted[low]);
}

double quantile_of_unsorted(std::vector<double>& values, double q) {
    if (values.size() == 1) return values[0];
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<size_t>(std::floor(at));
    const size_t high = std::min(low + 1, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(low), values.end());
    const double below = values[low];
    // After nth_element every value past low is at least values[low]: the
    // least of them is the next in order.
    const double above =
        high == low ? below : *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(high), values.end());
    return below + (at - static_cast<double>(low)) * (above - below);
}

std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return quantile_of_sorted(values, q);
}

std::optional<double> median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

std::pair<double, double> median_interval_of_sorted(const std::vector<double>& sorted) {
    if (sorted.empty()) return {0, 0};
    // The interval from the k-th value to the k-th from the top misses the
    // median with the chance that k - 1 or fewer of n values fall below it
    // (or above), a Binomial(n, 1/2) count: k is the highest rank with at
    // most 2.5 % of that chance on each side.
    const size_t n = sorted.size();
    const double log_all = std::lgamma(static_cast<double>(n) + 1) - static_cast<double>(n) * std::log(2.0);
    double below = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double exactly = std::exp(log_all - std::lgamma(static_cast<double>(i) + 1) -
                                        std::lgamma(static_cast<double>(n - i) + 1));
        if (below + exactly > 0.025) break;
        below += exactly;
        k = i + 1;
    }
    const size_t left_out = std::min(k > 0 ? k - 1 : 0, (n - 1) / 2);
    return {sorted[left_out], sorted[n - 1 - left_out]};
}

std::optional<double> relative_robust_sigma(const std::vector<double>& values) {
    const std::optional<double> m = median(values);
    if (!m || *m <= 0) return std::nullopt;
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values) deviations.push_back(std::fabs(v / *m - 1));
    return 1.4826 * *median(std::move(deviations));
}

double normal_upper_quantile(double p) {
    // Bisection on the normal's tail, erfc's own accuracy: a handful of
    // calls a fleet, not worth an approximation's error.
    double low = -40, high = 40;
    for (int i = 0; i < 200; ++i) {
        const double mid = (low + high) / 2;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > p ? low : high) = mid;
    }
    return (low + high) / 2;
}

}  // namespace factorize
