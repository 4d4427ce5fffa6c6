/*
 * Implements the core-sharing model. cores_busy sums what the busy cores divide, and member_share
 * splits that sum evenly. predicted_finishes walks the members in order of their work and
 * recomputes the share after each finish, and predicted_elapsed takes the latest finish.
 */
#include "model/sharing.hpp"

#include <algorithm>

#include "text/format.hpp"

namespace factorize {

std::string Dividers::text() const {
    return plural(cores, "core", "cores") + " x " + plural(threads_per_core, "thread", "threads");
}

double cores_busy(const Dividers& d, uint64_t busy) {
    if (busy == 0 || d.cores == 0) return 0;
    // Spread over the cores: every core has q members, r of them one more.
    const uint64_t q = busy / d.cores, r = busy % d.cores;
    auto core = [&](uint64_t members) {
        if (members == 0) return 0.0;
        if (members == 1 || d.threads_per_core < 2) return 1.0;
        return d.smt_factor;
    };
    // With 4 cores of 2 threads, factor 1.25 and 6 busy members, q is 1 and r is 2. Two cores at
    // 1.25 and two at 1 give 4.5, a share of 0.75 for each member.
    return static_cast<double>(r) * core(q + 1) + static_cast<double>(d.cores - r) * core(q);
}

double member_share(const Dividers& d, uint64_t busy) {
    return busy == 0 ? 0 : cores_busy(d, busy) / static_cast<double>(busy);
}

std::vector<double> predicted_finishes(const std::vector<uint64_t>& member_tests, const Dividers& dividers,
                                       double rate) {
    // Between two finishes every busy member advances at the same speed, so
    // they finish in the order of their work.
    std::vector<size_t> order(member_tests.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return member_tests[a] < member_tests[b]; });
    std::vector<double> finishes(member_tests.size(), 0);
    double seconds = 0, done = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const double tests = static_cast<double>(member_tests[order[i]]);
        // Here order.size() - i members are still busy. Equal work adds zero seconds, so tied
        // members finish together. Tests of 100 and 300 on one single-thread core at rate 10
        // finish at 20 s and 40 s.
        seconds += (tests - done) / (rate * member_share(dividers, order.size() - i));
        done = tests;
        finishes[order[i]] = seconds;
    }
    return finishes;
}

double predicted_elapsed(std::vector<uint64_t> member_tests, const Dividers& dividers, double rate) {
    const std::vector<double> finishes = predicted_finishes(member_tests, dividers, rate);
    return finishes.empty() ? 0 : *std::max_element(finishes.begin(), finishes.end());
}

}  // namespace factorize
