// The shapes of the benchmark's output lines: the banner, a factorization
// line, the elapsed-time line and the rate line, read one line at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace factorize {

// Longer lines are rejected unread: the longest valid line, that of
// 3 * 2^62, has 148 characters with its newline.
constexpr size_t kMaxLineBytes = 256;

// How each line is named in messages.
extern const char kBannerShape[];
extern const char kFactorizationShape[];
extern const char kElapsedShape[];
extern const char kRateShape[];

// Says what a line of the output is, with its parsed parts.
struct ParsedLine {
    enum Kind { kBanner, kFactorization, kElapsed, kRate, kMalformed } kind = kMalformed;
    Kind attempted = kMalformed;     // what a malformed line was meant to be, by its start
    bool has_number = false;         // a factorization line's number was read, even if the rest was not
    uint64_t number = 0;             // a factorization line's number
    std::vector<uint64_t> factors;   // and its factors, as printed
    int64_t team = 0;                // a banner's team size
    double value = 0;                // a report line's value
    std::string value_text;          // and that value as printed
    std::string error;               // why a line is malformed
};

// Parses one line without its line ending. Checks the format alone: not
// primality, products or the range.
ParsedLine parse_line(std::string_view line);

// Checks a factorization line's factors against its number: each at least 2
// and prime, ascending, and their product (without 64-bit overflow) equal to
// the number. Returns "" when they are right, else what is wrong.
std::string check_factors(uint64_t number, const std::vector<uint64_t>& factors);

}  // namespace factorize
