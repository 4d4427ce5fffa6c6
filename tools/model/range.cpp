/*
 * Parses a FIRST..LAST option into a Range and returns an error message, or an empty string when
 * it succeeds.
 */
#include "model/range.hpp"

#include "text/format.hpp"

namespace factorize {

std::string parse_range(const std::string& text, Range& range) {
    const size_t dots = text.find("..");
    std::optional<uint64_t> first, last;
    if (dots != std::string::npos) {
        first = parse_decimal(std::string_view(text).substr(0, dots));
        last = parse_decimal(std::string_view(text).substr(dots + 2));
    }
    if (!first || !last) return "expected FIRST..LAST with two decimal numbers, got \"" + text + "\"";
    if (*first > *last) return "the range's first number is above its last: \"" + text + "\"";
    // Comparing the difference keeps last - first + 1 from wrapping, so 1..16777216 passes. On any
    // error, range is left unchanged.
    if (*last - *first >= kMaxRangeCount)
        return "a range of at most " + std::to_string(kMaxRangeCount) + " numbers, got \"" + text + "\"";
    range = Range{*first, *last};
    return "";
}

}  // namespace factorize
