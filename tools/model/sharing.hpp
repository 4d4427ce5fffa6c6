// Who divides when: the one model of how a team's members share the cores'
// dividers, which plan's predictions, watch's ETA and the record's per-core
// figures all use.
//
// Each physical core has one divider. The busy members are spread over the
// cores first, then over each core's hardware threads, then take turns: a
// core with one busy member divides at the per-core rate; a core with two or
// more busy members on its hardware threads divides at smt_factor times it,
// shared among them; members beyond the hardware threads only take turns.
// Every busy member gets an equal share of what the busy cores divide (the
// system moves threads around), so the members finish in the order of their
// work, and each finish frees its share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace factorize {

struct Dividers {
    uint64_t cores = 1;             // physical cores the team may use
    uint64_t threads_per_core = 1;  // hardware threads each of them offers the team
    double smt_factor = 1;          // a core's division with two or more busy threads, against one

    // Returns one line for people: "2 cores x 1 thread".
    std::string text() const;
};

// Returns what the cores divide together, in per-core rates, while busy
// members are busy.
double cores_busy(const Dividers& dividers, uint64_t busy);

// Returns the share of one core's divider that each of busy members gets.
double member_share(const Dividers& dividers, uint64_t busy);

// Predicts the elapsed seconds of members with these remainder tests at
// rate remainder tests per second per core. At rate 1 it gives the run's
// length in core-tests: a run that lasted E seconds divided at that over E
// per core.
double predicted_elapsed(std::vector<uint64_t> member_tests, const Dividers& dividers, double rate);

// Returns when each member (in the order given) finishes in that run, in
// seconds from its start.
std::vector<double> predicted_finishes(const std::vector<uint64_t>& member_tests, const Dividers& dividers,
                                       double rate);

}  // namespace factorize
