// The one model of who divides when: members share the cores' dividers,
// SMT siblings divide together at the SMT factor, and no prediction beats
// all the work spread over the dividers.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "model/sharing.hpp"

namespace {

using namespace factorize;

TEST(Sharing, MembersShareTheDividersOfTheCores) {
    struct {
        const char* context;
        Dividers dividers;
        uint64_t busy;
        double share;  // of one core's divider, each
    } const cases[] = {
        // Without SMT: a core each, then turns.
        {"fewer members than cores", {4, 1, 1.0}, 3, 1},
        {"two members a core", {2, 1, 1.0}, 4, 0.5},
        {"three members on two cores", {2, 1, 1.0}, 3, 2.0 / 3},
        // With SMT: a core each first, then the siblings at the SMT factor.
        {"one member a core on an SMT machine", {2, 2, 1.2}, 2, 1},
        {"siblings that divide no faster together", {2, 2, 1.0}, 4, 0.5},
        {"siblings that gain 20 % together", {2, 2, 1.2}, 4, 0.6},
        {"one core with siblings, one without", {2, 2, 1.2}, 3, 2.2 / 3},
        {"more members than hardware threads take turns", {1, 2, 1.2}, 4, 0.3},
        {"no one busy", {2, 2, 1.2}, 0, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(member_share(c.dividers, c.busy), c.share) << c.context;
}

TEST(Sharing, PredictsTheRunAsMembersFinish) {
    struct {
        const char* context;
        std::vector<uint64_t> tests;
        Dividers dividers;
        double rate, seconds;
    } const cases[] = {
        {"one member", {100}, {4, 1, 1}, 10, 10},
        {"enough cores: the slowest decides", {100, 300, 200}, {4, 1, 1}, 10, 30},
        {"two members on one core: the total decides", {100, 100}, {1, 1, 1}, 10, 20},
        // 4 members on 2 cores: all four at half speed until the two of 100
        // finish (20 s), then the two of 300 at full speed for 200 more.
        {"oversubscribed, uneven", {100, 300, 100, 300}, {2, 1, 1}, 10, 40},
        // The same on 2 SMT cores whose siblings gain 20 %: 100 / 6 s, then
        // 200 / 10 s.
        {"siblings, uneven", {100, 300, 100, 300}, {2, 2, 1.2}, 10, 100.0 / 6 + 20},
        {"no members", {}, {2, 1, 1}, 10, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(predicted_elapsed(c.tests, c.dividers, c.rate), c.seconds, 1e-9) << c.context;
}

// 2 packages x 64 cores x 2 threads: a team of every logical CPU can at
// best spread all the work over the 128 dividers (at the SMT factor).
TEST(Sharing, NoPredictionBeatsAllTheWorkOnTheDividers) {
    std::mt19937_64 random(7);
    for (double smt : {1.0, 1.15}) {
        const Dividers server{128, 2, smt};
        for (uint64_t team : {64u, 128u, 129u, 200u, 256u, 512u}) {
            std::vector<uint64_t> tests(team);
            for (uint64_t& t : tests) t = 1'000'000 + random() % 9'000'000;
            const double total = static_cast<double>(std::accumulate(tests.begin(), tests.end(), uint64_t{0}));
            const double bound = total / (128 * smt * 5e8);
            EXPECT_GE(predicted_elapsed(tests, server, 5e8), bound * (1 - 1e-12)) << "team " << team << ", SMT " << smt;
        }
    }
}

}  // namespace
