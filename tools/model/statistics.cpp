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

std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return quantile_of_sorted(values, q);
}

std::optional<double> median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

}  // namespace factorize
