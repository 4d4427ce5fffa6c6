// The progress of a running benchmark and its estimate of the time left:
// what `factorize_check watch` shows while the output arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/cost.hpp"
#include "model/sharing.hpp"
#include "verify/verifier.hpp"

namespace factorize {

struct Progress {
    bool has_team = false;       // the banner has arrived
    double fraction = 0;         // remainder tests done / the range's total
    uint64_t numbers_done = 0;
    uint64_t numbers = 0;        // the range's count
    double elapsed = 0;          // seconds since the watch began
    std::optional<double> eta;   // seconds left, once a rate has been seen
    double core_rate = 0;        // remainder tests per second per core, so far
    // The share of the model's core time that the members got on a CPU so
    // far (their CPU time, where it is read), and the time left if they had
    // their cores to themselves from now on: eta assumes the share goes on.
    std::optional<double> cpu_share;
    std::optional<double> eta_own_cores;
};

// Follows the members' work from the verifier's counts, with the model of
// who divides when (model/sharing.hpp). Each member's share of a core is
// added up as time goes. The per-core rate so far is the remainder tests of
// the finished numbers over the core-seconds their members had until their
// last lines; the number each member is on is credited with its core-seconds
// since, at that rate (at most its whole cost). The time left is the model's
// run of the remaining tests at that rate, members finishing and freeing
// their share as they go. The rate so far carries whatever share of their
// cores the members got, so the estimate assumes that share goes on; where
// their CPU time says they got less than 97 % of it, the progress says so,
// with the time left at their whole share.
class ProgressTracker {
public:
    ProgressTracker(const RangeCost& costs, const Dividers& dividers);

    // Takes the verifier's counts at now seconds since the watch began.
    void update(const VerifyResult& result, double now);
    // Returns the progress at now; with the members' CPU seconds at their
    // last lines (a core's worth each, index = member), also the share of
    // the model's core time they got.
    Progress progress(double now, const std::vector<double>& cpu_at_last_line = {}) const;

private:
    uint64_t busy() const;
    // Returns the remainder tests of the number member is on: the first of
    // its block not yet done.
    uint64_t current_number_tests(size_t member) const;

    const RangeCost& costs_;
    Dividers dividers_;
    int64_t team_ = 0;
    double since_ = 0;                    // when the core-seconds were last added up
    std::vector<double> core_seconds_;    // per busy member: its share of a core, added up until since_
    std::vector<double> at_last_line_;    // per busy member: that sum when its last line arrived
    std::vector<uint64_t> block_tests_;   // per busy member: its whole block
    std::vector<uint64_t> done_tests_;    // per busy member: its finished numbers
    std::vector<double> finished_at_;     // per busy member: when its block was done, or < 0
    uint64_t total_done_ = 0;
    uint64_t numbers_done_ = 0;
};

// Returns a progress bar line for a terminal.
std::string progress_bar(const Progress& p, int width = 30);

// Returns a plain progress line for a log.
std::string progress_line(const Progress& p);

}  // namespace factorize
