// Timing this machine's unsigned 64-bit division with the benchmark's loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/topology.hpp"
#include "model/calibration.hpp"
#include "model/sharing.hpp"

namespace factorize {

// Runs the benchmark's inner loop shape on cofactor: one unsigned 64-bit
// remainder test per candidate from candidate up to last, stopping early at
// a divisor. Returns the first candidate not tested or found to divide.
uint64_t trial_division_span(uint64_t cofactor, uint64_t candidate, uint64_t last);

// Measures the remainder tests per second that one core makes, dividing the
// range's largest prime by candidates spread evenly from 2 up to it, as the
// benchmark's primes are, for about target_seconds.
Calibration measure_division_rate(double target_seconds = 1.0);

// The division rate and the clock timed on one CPU in rounds, each round
// its clock, a share of the division and its clock again, back to back, so
// that the cycles per remainder test of a round describe one stretch of
// time on a machine whose speed moves from second to second.
struct CycleRound {
    double rate = 0;    // remainder tests per second in the round
    double hz = 0;      // the mean of the clock before and after it
    double cycles = 0;  // hz / rate
};
struct RateAndCycles {
    Calibration calibration;       // every round's division together
    int cpu = -1;                  // where it was timed; -1 when the thread could not be pinned
    std::vector<CycleRound> rounds;
    std::optional<double> cycles;  // the rounds' median
    double cycles_low = 0, cycles_high = 0;
    std::optional<ClockEstimate> clock;  // the rounds' clock readings, as one estimate
};

// Times the division and the clock on cpu in rounds over about
// target_seconds of division, each round sampling the whole climb.
RateAndCycles measure_rate_and_cycles(int cpu, int rounds = 5, double target_seconds = 1.0);

// Returns one line for people: "cycles per remainder test: 6.98 (median
// of 5 rounds on CPU 0, each its clock and its division back to back;
// 6.95 to 7.02)".
std::string rate_and_cycles_text(const RateAndCycles& measured);

// Measures what two threads divide together on logical CPUs a and b, against
// one thread alone on a: the sum of their remainder tests over those of one,
// in the same time (seconds, for each of the two timings). On two hardware
// threads of one core this is the SMT factor; on two cores it is about 2,
// and on one logical CPU about 1. Nothing when a thread cannot be pinned.
std::optional<double> measure_pair_factor(int a, int b, double seconds = 0.3);

// The SMT factor a plan or a record uses, and how it is known.
struct SmtFactor {
    double value = 1;
    std::string source;  // "given", "measured on CPUs A and B", "no SMT", "assumed: ..."
};

// Returns the SMT factor for a team on topology: given, else measured on two
// hardware threads of one allowed core where the topology is this system,
// else 1.0, saying why.
SmtFactor smt_factor_for(const Topology& topology, std::optional<double> given);

// Returns the dividers a team may use on topology: its allowed cores and
// their hardware threads.
Dividers dividers_of(const Topology& topology, double smt_factor);

}  // namespace factorize
