/*
 * Counts the benchmark loop's remainder tests per number and splits a range's cost over a team.
 * RangeCost factors each number once into a prefix sum, so any span's cost is one subtraction.
 * team_cost asks the split model for each busy member's block and prices it through that prefix.
 */
#include "model/cost.hpp"

#include "model/primes.hpp"

namespace factorize {

uint64_t remainder_tests(const std::vector<uint64_t>& factors) {
    if (factors.empty()) return 0;
    // 12 = 2·2·3 costs 3 - 1 + 3 = 5 tests.
    return factors.back() - 1 + factors.size();
}

double split_efficiency(uint64_t total, uint64_t team, uint64_t slowest) {
    if (team == 0) return 0;
    if (slowest == 0) return 1;
    return static_cast<double>(total) / (static_cast<double>(team) * static_cast<double>(slowest));
}

double TeamCost::split_efficiency() const { return factorize::split_efficiency(total, team, slowest_tests); }

RangeCost::RangeCost(Range range) : range_(range), prefix_(range.count() + 1, 0) {
    for (uint64_t i = 0; i < range.count(); ++i)
        prefix_[i + 1] = prefix_[i] + remainder_tests(prime_factors(range.first + i));
}

TeamCost RangeCost::team_cost(uint64_t team) const {
    TeamCost cost;
    cost.team = team;
    cost.total = total();
    const uint64_t count = range_.count();
    for (uint64_t member = 0; member < busy_members(count, team); ++member) {
        Block block = block_of(count, team, member);
        uint64_t tests = span_tests(block.begin, block.end());
        cost.member_tests.push_back(tests);
        // Strictly greater keeps the lowest-numbered member among equal slowest blocks.
        if (tests > cost.slowest_tests) {
            cost.slowest_tests = tests;
            cost.slowest_member = member;
        }
    }
    return cost;
}


}  // namespace factorize
