/*
 * Turns a measured test rate into cycles per remainder test, with an interval from the clock's
 * spread, and judges it against the vendor's published divider floor. cycles_within derives the
 * figure through cycles_per_test, then marks it impossible or straddling; cycles_text prints it
 * and names a straddle.
 */
#include "model/cycles.hpp"

#include <algorithm>

#include "text/format.hpp"

namespace factorize {

std::optional<DividerFloor> published_divider_floor(const std::string& vendor) {
    if (vendor == "AuthenticAMD") return DividerFloor{7, "about 7 cycles on AMD Zen 3, 4 and 5 cores, the fastest AMD divider"};
    if (vendor == "GenuineIntel")
        return DividerFloor{10, "about 10 cycles on Intel cores from Ice Lake on (21 on Skylake), the fastest Intel divider"};
    return std::nullopt;
}

std::optional<Cycles> cycles_within(double hz, double low_hz, double high_hz, std::optional<double> rate,
                                    const std::optional<DividerFloor>& floor) {
    const std::optional<double> value = cycles_per_test(hz, rate);
    if (!value) return std::nullopt;
    Cycles c;
    c.value = *value;
    // Each bound divides its clock by the same rate and is widened to hold the point, and a clock
    // bound of zero or less falls back to the point: hz 3e9 at rate 4e8 gives 7.5, and 2.9e9 and
    // 3.1e9 give 7.25 and 7.75.
    c.low = std::min(*value, low_hz > 0 ? low_hz / *rate : *value);
    c.high = std::max(*value, high_hz > 0 ? high_hz / *rate : *value);
    if (!floor) return c;
    const std::string published = "published: " + floor->source;
    // With floor 10, a high of 7.75 is below 9.5, so the figure is impossible; with floor 7, a low
    // of 7.25 is not below 7, so neither flag is set.
    if (c.high < floor->cycles - kFloorRoundingCycles) {
        c.impossible = true;
        c.why = fixed_within(c.value, c.low, c.high) +
                " cycles per remainder test would be faster than the divider can go (" + published +
                "): a fault of the measurement (time that the figure did not count, or a clock misread), not the "
                "divider's speed";
    } else if (c.low < floor->cycles) {
        c.straddles = true;
        c.why = "reaches below the published " + fixed(floor->cycles, 0) + ": the clock's spread, not a faster divider";
    }
    return c;
}

std::string cycles_text(const Cycles& c) {
    std::string s = fixed_within(c.value, c.low, c.high);
    if (c.straddles) s += " (" + c.why + ")";
    return s;
}

}  // namespace factorize
