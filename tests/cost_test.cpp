// The block split and the cost model.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/cost.hpp"
#include "model/primes.hpp"
#include "model/split.hpp"
#include "support/reference.hpp"

namespace {

using namespace factorize;

// Team of 12 over 16384: 12 × 1365 = 16380 leaves 4, so members 0 to 3 get 1366 numbers and the
// rest 1365. Member 4 begins at 4 × 1366 = 5464, and member 11 at 5464 + 7 × 1365 = 15019, which
// ends exactly at 16384.
TEST(BlockSplit, MatchesTheWorkedExamples) {
    struct {
        const char* context;
        // begin and size are the expected block of member within a range of count numbers split
        // among team members.
        uint64_t count, team, member, begin, size;
    } const cases[] = {
        // A team of 12 over 16384: q = 1365, r = 4.
        {"team of 12: first long block", 16384, 12, 0, 0, 1366},
        {"team of 12: last long block", 16384, 12, 3, 4098, 1366},
        {"team of 12: first short block", 16384, 12, 4, 5464, 1365},
        {"team of 12: last block", 16384, 12, 11, 15019, 1365},
        // Even splits.
        {"team of 8: every block 2048", 16384, 8, 5, 10240, 2048},
        {"team of 1: the whole range", 16384, 1, 0, 0, 16384},
        // More members than numbers: q = 0, r = count.
        {"team of 20000: one number each", 16384, 20000, 16383, 16383, 1},
        {"team of 20000: the rest none", 16384, 20000, 16384, 16384, 0},
        {"team of 20000: the last member none", 16384, 20000, 19999, 16384, 0},
    };
    for (const auto& c : cases) {
        Block block = block_of(c.count, c.team, c.member);
        EXPECT_EQ(block.begin, c.begin) << c.context;
        EXPECT_EQ(block.size, c.size) << c.context;
    }
}

// Whatever the team, the blocks tile the range in member order, and
// member_of finds the block that holds each offset.
TEST(BlockSplit, BlocksTileTheRangeAndMemberOfInvertsThem) {
    // The counts include 1, and the teams include sizes just above a count (101 over 100, 16385
    // over 16384), so empty blocks are covered.
    for (uint64_t count : {1ULL, 7ULL, 100ULL, 16384ULL}) {
        for (uint64_t team : {1ULL, 2ULL, 3ULL, 7ULL, 8ULL, 12ULL, 99ULL, 100ULL, 101ULL, 16385ULL}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", team " + std::to_string(team));
            uint64_t next = 0;
            for (uint64_t member = 0; member < team; ++member) {
                Block block = block_of(count, team, member);
                ASSERT_EQ(block.begin, next) << "member " << member;
                // The first count % team members get one extra number. For count 7 and team 3 that
                // gives sizes 3, 2 and 2.
                uint64_t expected_size = count / team + (member < count % team ? 1 : 0);
                ASSERT_EQ(block.size, expected_size) << "member " << member;
                // An empty block skips this loop, so member_of is only asked about offsets that
                // some block holds.
                for (uint64_t offset = block.begin; offset < block.end(); ++offset)
                    ASSERT_EQ(member_of(count, team, offset), member) << "offset " << offset;
                // Each member must begin where the previous one ended, so any gap or overlap fails
                // at the next member.
                next = block.end();
            }
            EXPECT_EQ(next, count);
            // busy_members counts the members with a non-empty block, which is never more than the
            // numbers or the members.
            EXPECT_EQ(busy_members(count, team), std::min(count, team));
        }
    }
}

// The expected count is p - 1 + k for largest prime factor p and k prime factors. For 12 = 2 × 2 ×
// 3 that is 3 - 1 + 3 = 5, and a prime p gives p - 1 + 1 = p.
TEST(CostModel, CountsTheBenchmarksRemainderTests) {
    struct {
        const char* context;
        uint64_t n;
        uint64_t tests;
    } const cases[] = {
        {"0 never enters the loop", 0, 0},
        {"1 never enters the loop", 1, 0},
        {"2: one test finds it, one more after it", 2, 2},
        {"12 = 2*2*3: candidates 2 and 3, and three factors", 12, 5},
        {"the range's last number", 2000016382, 2866},
        {"a prime p costs p", 2000000011, 2000000011},
        {"2^64 - 1: largest factor 6700417, seven factors", 18446744073709551615ULL, 6700417 - 1 + 7},
    };
    for (const auto& c : cases) EXPECT_EQ(remainder_tests(prime_factors(c.n)), c.tests) << c.context;
}

// The model against the count of the loop itself, run for every small number.
TEST(CostModel, AgreesWithTheLoopOnEverySmallNumber) {
    // ASSERT stops at the first n where the model and the reference loop disagree.
    for (uint64_t n = 0; n <= 3000; ++n)
        ASSERT_EQ(remainder_tests(prime_factors(n)), testing_support::reference_remainder_tests(n)) << n;
}

// The range's figures from the reference factorization and the loop's cost
// (p - 1 + k, checked against the loop itself above), with nothing of the
// project's: this is where the literals that other tests use come from.
TEST(CostModel, TheRangesTotalsFollowFromTheReferenceFactorization) {
    // The range runs from 1999999999 to 1999999999 + 16383 = 2000016382, the last number in the
    // test above.
    const uint64_t first = 1999999999, count = 16384;
    // This is member 1 of a team of two, the member that team_cost(2) reports as slowest.
    const testing_support::ReferenceBlock slower = testing_support::reference_block(count, 2, 1);
    uint64_t total = 0, member_one = 0;
    for (uint64_t offset = 0; offset < count; ++offset) {
        const std::vector<uint64_t> factors = testing_support::reference_factors(first + offset);
        // factors.back() is taken as the largest prime p.
        const uint64_t tests = factors.back() - 1 + factors.size();
        total += tests;
        // The block is half-open, from begin up to but not including end.
        if (offset >= slower.begin && offset < slower.end) member_one += tests;
    }
    EXPECT_EQ(total, testing_support::kRangeRemainderTests);
    EXPECT_EQ(member_one, testing_support::kTeamOfTwoSlowestTests);
}

TEST(CostModel, ReproducesTheReferenceFiguresOfTheRange) {
    // A default RangeCost holds the 16384-number timed range; its total equals the reference total
    // found above.
    RangeCost costs;
    EXPECT_EQ(costs.total(), 2604321761481ULL);
    TeamCost one = costs.team_cost(1);
    EXPECT_EQ(one.slowest_tests, 2604321761481ULL);
    EXPECT_DOUBLE_EQ(one.split_efficiency(), 1.0);
    TeamCost two = costs.team_cost(2);
    EXPECT_EQ(two.slowest_tests, 1310199216627ULL);
    EXPECT_EQ(two.slowest_member, 1u);
    EXPECT_EQ(two.member_tests[0] + two.member_tests[1], costs.total());
    // Efficiency is the total over team × slowest: 2604321761481 / 2620398433254, about 0.994.
    EXPECT_NEAR(two.split_efficiency(), 2604321761481.0 / (2 * 1310199216627.0), 1e-12);
    // Only 16384 of the 20000 members get a number, and member_tests holds 16384 entries.
    TeamCost huge = costs.team_cost(20000);
    EXPECT_EQ(huge.member_tests.size(), 16384u);
    EXPECT_EQ(huge.slowest_tests, 2000016371ULL) << "the largest prime of the range, alone in its block";
}

TEST(CostModel, SmallRangesAddUpNumberByNumber) {
    // The range is inclusive, from 0 to 99, as the loop below checks.
    RangeCost costs(Range{0, 99});
    uint64_t total = 0;
    for (uint64_t n = 0; n <= 99; ++n) {
        EXPECT_EQ(costs.number_tests(n), testing_support::reference_remainder_tests(n)) << n;
        total += testing_support::reference_remainder_tests(n);
    }
    EXPECT_EQ(costs.total(), total);
}

}  // namespace
