// model/: the benchmark's arithmetic without running it: the range, primes, each
// number's cost, the split, the plan, statistics and cycles.
//
// The range of numbers that a benchmark build factors.
#pragma once

#include <cstdint>
#include <string>

namespace factorize {

// A closed range of numbers, first..last, that a benchmark build factors.
struct Range {
    uint64_t first = 1999999999;
    uint64_t last = 2000016382;

    uint64_t count() const { return last - first + 1; }
    bool contains(uint64_t n) const { return n >= first && n <= last; }
};

// The range the shipped benchmark factors.
constexpr Range kBenchmarkRange{};

// Largest range a --range option may name: the verifier keeps a few bytes
// per number, and the cost model factors each.
constexpr uint64_t kMaxRangeCount = uint64_t{1} << 24;

// Parses "FIRST..LAST" into range; returns "" or what is wrong.
std::string parse_range(const std::string& text, Range& range);

}  // namespace factorize
