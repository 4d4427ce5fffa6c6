// Cycles per remainder test: a rate turned into cycles by a clock known
// within an interval, and judged against the divider the processor's
// vendor publishes. Pure arithmetic: the clock itself is timed in
// host/clock.hpp.
#pragma once

#include <optional>
#include <string>

namespace factorize {

// The fewest cycles a remainder test can take on a vendor's cores: the
// published figures for independent 64-bit divisions whose quotient fits
// in 32 bits (about 7 on AMD Zen 3, 4 and 5; 10 on Intel from Ice Lake on,
// 21 on Skylake), the fastest of each vendor. They are published to the
// cycle, so a divider half a cycle faster still rounds to them.
struct DividerFloor {
    double cycles = 0;
    std::string source;
};

// Returns the cycles a remainder test takes at rate tests per second on a
// core clocked at hz: the one place that turns a rate into cycles. Nothing
// without both, or at a rate that is not positive.
inline std::optional<double> cycles_per_test(std::optional<double> hz, std::optional<double> rate) {
    if (!hz || !rate || !(*rate > 0) || !(*hz > 0)) return std::nullopt;
    return *hz / *rate;
}

// Returns the floor for /proc/cpuinfo's vendor_id; nothing for others.
std::optional<DividerFloor> published_divider_floor(const std::string& vendor);

// How far below the published figure a divider may measure before the
// figure is no measurement of it: the half cycle the publication rounds.
constexpr double kFloorRoundingCycles = 0.5;

// A cycles figure with the interval the clock's spread gives it, and what
// it says against the divider's published figure.
struct Cycles {
    double value = 0, low = 0, high = 0;
    bool impossible = false;   // the whole interval below what the divider can do: a fault of the measurement
    bool straddles = false;    // the interval reaches below the published figure, its point does not say which
    std::string why;           // for either, in words
};

inline bool operator==(const Cycles& a, const Cycles& b) {
    return a.value == b.value && a.low == b.low && a.high == b.high && a.impossible == b.impossible &&
           a.straddles == b.straddles && a.why == b.why;
}

// Returns the figure as a result: nothing where there is none, or where it
// is a fault of the measurement.
inline std::optional<double> cycles_result(const std::optional<Cycles>& c) {
    return c && !c->impossible ? std::optional<double>(c->value) : std::nullopt;
}

// Returns the cycles a remainder test takes at rate on a clock known within
// [low_hz, high_hz] around hz, judged against floor; nothing without a
// clock or a positive rate.
std::optional<Cycles> cycles_within(double hz, double low_hz, double high_hz, std::optional<double> rate,
                                    const std::optional<DividerFloor>& floor);

// Returns the cycles as people read them: the figure and its interval to
// the digits the interval supports, and a straddle or a fault named.
std::string cycles_text(const Cycles& cycles);

}  // namespace factorize
