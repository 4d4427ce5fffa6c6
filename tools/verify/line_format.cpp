/*
 * Reads the lines the benchmark prints (banner, factorizations, elapsed time and rate) into
 * ParsedLine, holding each to the exact text its printf format makes. parse_line picks a parser by
 * the line's head and falls back to a factorization. Each parser returns either a line of its kind
 * or a malformed one that names the kind it tried and why, quoting the line. check_factors then
 * judges a factorization's numbers: primes, ascending, multiplying to the number.
 */
#include "verify/line_format.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "model/primes.hpp"
#include "text/format.hpp"

namespace factorize {

// Shapes shown to the user in messages, written with their quotes.
const char kBannerShape[] = "\"Benchmarking scalar factorization with OpenMP using N threads...:\"";
const char kFactorizationShape[] = "\"NUMBER: FACTORxFACTOR...\"";
const char kElapsedShape[] = "\"Elapsed time: SECONDS seconds\"";
const char kRateShape[] = "\"Factorizations per second: RATE\"";

namespace {

constexpr std::string_view kBannerHead = "Benchmarking scalar factorization with OpenMP using ";
constexpr std::string_view kBannerTail = " threads...:";
constexpr std::string_view kElapsedHead = "Elapsed time: ";
constexpr std::string_view kElapsedTail = " seconds";
constexpr std::string_view kRateHead = "Factorizations per second: ";


bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// Reads an unsigned decimal as "%llu" prints it: digits only, no sign, no
// leading zero. Returns "" on success, else what is wrong.
std::string read_unsigned(std::string_view text, uint64_t& value) {
    if (text.empty()) return "an empty number";
    for (char c : text)
        if (c < '0' || c > '9') return "a number with a character other than a digit: " + quote(text);
    // A leading zero is refused here, though parse_decimal reads one, since %llu never prints one;
    // "0" alone passes.
    if (text.size() > 1 && text[0] == '0') return "a number with a leading zero: " + quote(text);
    // The digits are already checked, so parse_decimal can fail here only by overflow.
    std::optional<uint64_t> parsed = parse_decimal(text);
    if (!parsed) return "a number beyond 64 bits: " + quote(text);
    value = *parsed;
    return "";
}

// Reads a value as "%.2f" prints a finite non-negative double: digits with no
// leading zero, a point, exactly two decimals.
bool read_two_decimals(std::string_view text, double& value) {
    size_t point = text.find('.');
    // The point must exist, must not lead, and must leave exactly two characters after it: "12.50"
    // passes, while "12.5", ".50" and "12.500" do not.
    if (point == std::string_view::npos || point == 0 || text.size() - point != 3) return false;
    std::string_view whole = text.substr(0, point), fraction = text.substr(point + 1);
    // A whole part of a single zero, as in "0.25", is allowed; "00.25" is not.
    if (whole.size() > 1 && whole[0] == '0') return false;
    for (char c : whole)
        if (c < '0' || c > '9') return false;
    for (char c : fraction)
        if (c < '0' || c > '9') return false;
    // A very long whole part can still round to infinity in strtod, which isfinite refuses.
    value = std::strtod(std::string(text).c_str(), nullptr);
    return std::isfinite(value);
}

ParsedLine malformed(ParsedLine::Kind attempted, std::string error) {
    ParsedLine parsed;
    parsed.kind = ParsedLine::kMalformed;
    parsed.attempted = attempted;
    parsed.error = std::move(error);
    return parsed;
}

ParsedLine parse_banner(std::string_view line) {
    const std::string expected = std::string("expected the banner ") + kBannerShape + " with a positive team size, got " + quote(line);
    // Requiring room for both head and tail keeps the tail's substr from reaching into the head;
    // an empty count between them is refused by read_unsigned.
    if (line.size() < kBannerHead.size() + kBannerTail.size() || !starts_with(line, kBannerHead) ||
        line.substr(line.size() - kBannerTail.size()) != kBannerTail)
        return malformed(ParsedLine::kBanner, expected);
    std::string_view digits = line.substr(kBannerHead.size(), line.size() - kBannerHead.size() - kBannerTail.size());
    uint64_t team = 0;
    // The team size must lie from 1 to INT_MAX, so it fits an int and survives the cast below.
    if (!read_unsigned(digits, team).empty() || team == 0 || team > INT_MAX) return malformed(ParsedLine::kBanner, expected);
    ParsedLine parsed;
    parsed.kind = parsed.attempted = ParsedLine::kBanner;
    parsed.team = static_cast<int64_t>(team);
    return parsed;
}

ParsedLine parse_report(std::string_view line, std::string_view head, std::string_view tail, ParsedLine::Kind kind,
                        const char* shape) {
    // parse_line has already matched head, so this substr stays within the line.
    std::string_view value = line.substr(head.size());
    // For the rate the tail is empty, and this check always passes.
    if (value.size() < tail.size() || value.substr(value.size() - tail.size()) != tail)
        return malformed(kind, std::string("expected ") + shape + ", got " + quote(line));
    value = value.substr(0, value.size() - tail.size());
    ParsedLine parsed;
    // value_text keeps the figure as printed, next to its double.
    parsed.value_text = std::string(value);
    if (!read_two_decimals(value, parsed.value))
        return malformed(kind, std::string("expected ") + shape + " with a number with exactly two decimals, got " +
                                   quote(line));
    parsed.kind = parsed.attempted = kind;
    return parsed;
}

ParsedLine parse_factorization(std::string_view line) {
    ParsedLine parsed;
    auto fail = [&](const std::string& why) {
        ParsedLine failed = malformed(ParsedLine::kFactorization, std::string("expected a factorization line ") +
                                                                      kFactorizationShape + ", got " + quote(line) +
                                                                      (why.empty() ? "" : ": " + why));
        // parsed is captured by reference, so a failure after the number was read still carries
        // has_number and number.
        failed.has_number = parsed.has_number;
        failed.number = parsed.number;
        return failed;
    };
    size_t colon = line.find(':');
    // The first colon must be followed by a space: "15:3x5" is refused.
    if (colon == std::string_view::npos || line.substr(colon, 2) != ": ") return fail("");
    std::string error = read_unsigned(line.substr(0, colon), parsed.number);
    if (!error.empty()) return fail(error);
    parsed.has_number = true;
    std::string_view rest = line.substr(colon + 2);
    // Factors split on each x: "15: 3x5" gives 3 and 5, "15: " gives none, and "3xx5" fails on its
    // empty factor.
    while (!rest.empty()) {
        size_t x = rest.find('x');
        std::string_view factor = rest.substr(0, x);
        uint64_t value = 0;
        error = read_unsigned(factor, value);
        if (!error.empty())
            return fail(factor.empty() ? "an empty factor (factors are joined by a single lower-case x)" : error);
        parsed.factors.push_back(value);
        if (x == std::string_view::npos) break;
        rest = rest.substr(x + 1);
        // A trailing x, as in "3x", is refused here rather than read as an empty last factor.
        if (rest.empty()) return fail("it ends with the separator x");
    }
    parsed.kind = parsed.attempted = ParsedLine::kFactorization;
    return parsed;
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
    // Lines are tried by head in this order; anything else, a blank line included, goes to the
    // factorization parser and is refused there if it does not fit.
    if (starts_with(line, kBannerHead)) return parse_banner(line);
    if (starts_with(line, kElapsedHead))
        return parse_report(line, kElapsedHead, kElapsedTail, ParsedLine::kElapsed, kElapsedShape);
    if (starts_with(line, kRateHead)) return parse_report(line, kRateHead, "", ParsedLine::kRate, kRateShape);
    return parse_factorization(line);
}

std::string check_factors(uint64_t number, const std::vector<uint64_t>& factors) {
    if (factors.empty()) {
        // No factors are right only for 0 and 1; "7: " with nothing after the colon is refused.
        if (number < 2) return "";
        return "no factors; expected the prime factors of " + std::to_string(number);
    }
    uint64_t product = 1;
    bool overflow = false;
    for (size_t i = 0; i < factors.size(); ++i) {
        uint64_t f = factors[i];
        if (f < 2) return "factor " + std::to_string(f) + " is less than 2";
        // Equal neighbours pass, so 12: 2x2x3 is accepted.
        if (i > 0 && f < factors[i - 1])
            return "the factors are not in ascending order: " + std::to_string(f) + " after " + std::to_string(factors[i - 1]);
        if (!is_prime(f)) return "factor " + std::to_string(f) + " is not prime";
        // Once a product overflows, the || stops multiplying, and the overflow is reported only
        // after every factor has passed its checks.
        overflow = overflow || __builtin_mul_overflow(product, f, &product);
    }
    if (overflow) return "the factors' product overflows 64 bits; expected " + std::to_string(number);
    // Example: 12 with 2x3 multiplies to 6 and is refused; 2x2x3 gives 12 and passes.
    if (product != number) return "the factors multiply to " + std::to_string(product) + ", not " + std::to_string(number);
    return "";
}

}  // namespace factorize
