// How sure a change is: the change of the typical per-core rate between two
// sides (a record, or a group of records) with a 95 % interval, by a block
// bootstrap that respects how a run's samples hang together in time.
//
// A run's samples are its per-number per-core rates in arrival order; a
// noisy neighbour's minutes slow many consecutive numbers at once, so the
// samples are resampled in blocks of consecutive numbers, never one by one.
// Where a side has several runs, the runs are resampled first, then blocks
// within each: the interval then covers the variation between runs too.
// The draws come from a fixed seed, so the same records give the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace factorize {

// A change within this tolerance of zero is no change: a run's per-core
// rate is known to about half a per cent, and a change smaller than one
// per cent is not worth a verdict.
constexpr double kNoChangeTolerance = 0.01;

// The draws of the bootstrap, and the number of resamples.
constexpr uint64_t kBootstrapSeed = 20261212;
constexpr int kBootstrapReplicates = 2000;

// A deterministic generator: splitmix64, the same draws on every machine.
// A divisor of draws, with what takes a remainder by it without dividing:
// the bootstrap draws hundreds of millions of positions over a large fleet,
// and a 64-bit division costs tens of cycles where three multiplications
// give the same remainder (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019: exact for every 64-bit numerator).
class Divisor {
    __extension__ typedef unsigned __int128 Wide;  // GCC's and Clang's own

public:
    explicit Divisor(uint64_t d) : d_(d), m_(~static_cast<Wide>(0) / d + 1) {}
    // Returns z % d.
    uint64_t remainder(uint64_t z) const {
        const Wide low = m_ * z;
        const Wide bottom = (static_cast<Wide>(static_cast<uint64_t>(low)) * d_) >> 64;
        const Wide top = (low >> 64) * d_;
        return static_cast<uint64_t>((bottom + top) >> 64);
    }
    uint64_t value() const { return d_; }

private:
    uint64_t d_;
    Wide m_;
};

class Draws {
public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    // Returns a number in [0, n), n > 0.
    size_t below(size_t n);
    // The same, by a divisor worked out once: the same number.
    size_t below(const Divisor& n);

private:
    uint64_t next();
    uint64_t state_;
};

// The samples of one side of a comparison (a record, or a group of
// records): each run's per-core samples, in arrival order.
using SideSamples = std::vector<std::vector<double>>;

// Returns a side's typical per-core rate: the mean over its runs of each
// run's mean sample. Nothing when a run has no samples. The mean, not the
// median: every number counts once, and so does every slow stretch, whose
// weight in the figure the block resampling then measures; a median
// ignores a stretch shorter than half the run, and jumps between two
// members dividing at different speeds.

std::optional<double> typical_rate(const SideSamples& side);

// Returns the block length for a run of n samples: about the cube root of n.
size_t block_length(size_t n);

struct Change {
    double estimate = 0;       // B's typical rate over A's, minus 1
    double low = 0, high = 0;  // its 95 % interval
    bool runs_resampled = false;  // a side had several runs
    std::string verdict;       // "faster", "slower" or "no change shown"
};

// Returns B's change against A, or nothing when a side has no samples.
std::optional<Change> change_between(const SideSamples& a, const SideSamples& b, uint64_t seed = kBootstrapSeed,
                                     int replicates = kBootstrapReplicates);

// A side's typical per-core rate with its 95 % interval.
struct RateInterval {
    double rate = 0, low = 0, high = 0;
};

// Returns a side's typical rate and its interval, resampled as
// change_between does; nothing when a run has no samples.
std::optional<RateInterval> typical_interval(const SideSamples& side, uint64_t seed = kBootstrapSeed,
                                             int replicates = kBootstrapReplicates);

// Returns the verdict in words for an interval: faster or slower when it
// lies wholly beyond the tolerance, else no change shown.
std::string verdict_of(double low, double high);

}  // namespace factorize
