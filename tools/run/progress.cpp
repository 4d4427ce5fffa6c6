/*
 * Follows a running benchmark's members through ProgressTracker. update takes the verifier's
 * running counts, sizes the per-member state on the first result that carries a team, and adds
 * each busy member's modelled share of a core to its core-seconds between updates. progress turns
 * finished tests over core-seconds at the members' last lines into a per-core rate, credits the
 * number each member is on with its time since, and hands the remaining tests to
 * predicted_elapsed. Until update has seen a team, progress gives only the fraction and counts;
 * progress_bar and progress_line format either kind.
 */
#include "run/progress.hpp"

#include "model/split.hpp"
#include "text/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace factorize {

// Below this share of their cores the members' CPU time is worth saying.
constexpr double kFullShare = 0.97;

ProgressTracker::ProgressTracker(const RangeCost& costs, const Dividers& dividers)
    : costs_(costs), dividers_(dividers) {}

// Counts members whose finished_at_ is still negative; before the team is known the vector is
// empty and this returns 0.
uint64_t ProgressTracker::busy() const {
    uint64_t n = 0;
    for (double at : finished_at_) n += at < 0;
    return n;
}

uint64_t ProgressTracker::current_number_tests(size_t member) const {
    const Block block = block_of(costs_.range().count(), static_cast<uint64_t>(team_), member);
    // The block's numbers come in ascending order: the first whose prefix of
    // the block passes what is done is the one in progress.
    uint64_t low = block.begin, high = block.end();
    // Binary search for the lowest index whose block prefix through it exceeds the done tests:
    // with numbers costing 10, 20 and 30 and 30 done, the prefix through the second is 30 <= 30,
    // so low moves past it and lands on the third, costing 30.
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        if (costs_.span_tests(block.begin, mid + 1) <= done_tests_[member])
            low = mid + 1;
        else
            high = mid;
    }
    // When the done tests cover the whole block, low reaches end() and no number is in progress,
    // so 0.
    return low < block.end() ? costs_.number_tests(low) : 0;
}

void ProgressTracker::update(const VerifyResult& result, double now) {
    // Only the first result with a team sets up the vectors, and later ones never resize them;
    // since_ starts at now so that no core time accrues before then.
    if (team_ == 0 && result.team > 0) {
        team_ = result.team;
        block_tests_ = costs_.team_cost(static_cast<uint64_t>(team_)).member_tests;
        done_tests_.assign(block_tests_.size(), 0);
        finished_at_.assign(block_tests_.size(), -1);
        core_seconds_.assign(block_tests_.size(), 0);
        at_last_line_.assign(block_tests_.size(), 0);
        since_ = now;
    }
    if (team_ == 0) return;
    // Until now the members counted busy at the last update shared the cores.
    const double share = member_share(dividers_, busy()) * std::max(0.0, now - since_);
    for (size_t m = 0; m < core_seconds_.size(); ++m)
        if (finished_at_[m] < 0) core_seconds_[m] += share;
    since_ = std::max(since_, now);
    total_done_ = result.total_tests;
    numbers_done_ = result.numbers_done;
    for (size_t m = 0; m < done_tests_.size() && m < result.member_tests.size(); ++m) {
        // A changed count means a new line from that member, so its core-seconds at that moment
        // become the base for the credit in progress.
        if (result.member_tests[m] != done_tests_[m]) at_last_line_[m] = core_seconds_[m];
        done_tests_[m] = result.member_tests[m];
        // The first update at which the block is complete records the finish, and the member stops
        // gaining core-seconds.
        if (finished_at_[m] < 0 && done_tests_[m] >= block_tests_[m]) finished_at_[m] = now;
    }
}

Progress ProgressTracker::progress(double now, const std::vector<double>& cpu_at_last_line) const {
    Progress p;
    p.has_team = team_ > 0;
    p.numbers = costs_.range().count();
    p.numbers_done = numbers_done_;
    p.elapsed = now;
    // An empty range counts as all done rather than dividing by zero.
    p.fraction = costs_.total() ? static_cast<double>(total_done_) / static_cast<double>(costs_.total()) : 1;
    if (!p.has_team) return p;

    double done = 0, spent = 0;
    for (size_t m = 0; m < done_tests_.size(); ++m) {
        done += static_cast<double>(done_tests_[m]);
        spent += at_last_line_[m];
    }
    // With no finished number or no core time yet there is no rate, so eta stays empty.
    if (done <= 0 || spent <= 0) return p;
    p.core_rate = done / spent;
    // Core time since the last update is not yet in core_seconds_, so it is added here without
    // changing the tracker.
    const double share = member_share(dividers_, busy()) * std::max(0.0, now - since_);
    std::vector<uint64_t> left;
    for (size_t m = 0; m < done_tests_.size(); ++m) {
        if (done_tests_[m] >= block_tests_[m]) continue;
        const double since_line = core_seconds_[m] + share - at_last_line_[m];
        // The credit is capped at the current number's cost so a slow number cannot eat into later
        // ones: at 1000 tests per core-second and 2.5 core-seconds since the last line, 2500 is
        // credited, or 1800 if the number costs 1800.
        const double credit = std::min(p.core_rate * since_line, static_cast<double>(current_number_tests(m)));
        left.push_back(block_tests_[m] - done_tests_[m] - static_cast<uint64_t>(credit));
    }
    p.eta = predicted_elapsed(left, dividers_, p.core_rate);
    if (cpu_at_last_line.size() == at_last_line_.size()) {
        double cpu = 0;
        for (double seconds : cpu_at_last_line) cpu += seconds;
        p.cpu_share = std::min(1.0, cpu / spent);
        // The estimate at full cores scales the time left by the share actually got: a share of
        // 0.5 with an eta of 600 s gives 300 s; nothing is said at 0.97 or above.
        if (*p.cpu_share > 0 && *p.cpu_share < kFullShare) p.eta_own_cores = *p.eta * *p.cpu_share;
    }
    return p;
}

namespace {

std::string eta_text(const Progress& p) {
    if (!p.has_team) return "waiting for the banner";
    if (!p.eta) return "ETA unknown";
    std::string text = "ETA " + format_duration(*p.eta);
    if (p.cpu_share && p.eta_own_cores)
        text += " at the " + percent(*p.cpu_share, 0, false, false) + " of its cores it has got, " +
                format_duration(*p.eta_own_cores) + " with them all";
    return text;
}

}  // namespace

std::string progress_bar(const Progress& p, int width) {
    // A fraction of 0.42 at width 30 gives 12 '#' and 18 '.'; the clamp keeps both counts between
    // 0 and width, and snprintf cuts any text past 511 bytes.
    int filled = static_cast<int>(std::clamp(p.fraction, 0.0, 1.0) * width);
    char text[512];
    snprintf(text, sizeof text, "[%s%s] %5.1f%%  %llu/%llu numbers  elapsed %s  %s",
             std::string(static_cast<size_t>(filled), '#').c_str(),
             std::string(static_cast<size_t>(width - filled), '.').c_str(), 100 * p.fraction,
             static_cast<unsigned long long>(p.numbers_done), static_cast<unsigned long long>(p.numbers),
             format_duration(p.elapsed).c_str(), eta_text(p).c_str());
    return text;
}

std::string progress_line(const Progress& p) {
    char text[512];
    snprintf(text, sizeof text, "progress: %.1f%% of the remainder tests, %llu/%llu numbers, elapsed %s, %s",
             100 * p.fraction, static_cast<unsigned long long>(p.numbers_done),
             static_cast<unsigned long long>(p.numbers), format_duration(p.elapsed).c_str(), eta_text(p).c_str());
    return text;
}

}  // namespace factorize
