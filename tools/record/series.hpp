// A record's series as its pictures draw them, read out of the record here
// so that no picture names a field: each member's progress line by line,
// the per-number per-core rates, and each member's time account. Each
// reader returns "" or why the record cannot give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/causes.hpp"
#include "record/record_file.hpp"

namespace factorize {

// The timeline: one entry a factorization line.
struct TimelineSeries {
    std::optional<double> banner_ms;
    std::vector<double> arrived_ms;
    std::vector<int64_t> member;
    std::vector<double> tests;                      // remainder tests of the line's number
    std::vector<std::optional<double>> block_tests; // each member's block, where it has one
};
std::string read_timeline(const LoadedRecord& record, TimelineSeries& out);

// The per-number per-core rates: one entry a number timed.
struct RateSeries {
    std::vector<double> ms;
    std::vector<int64_t> member;
    std::vector<double> rate;
    std::optional<double> median, trend;  // as the record worked them out
};
std::string read_rates(const LoadedRecord& record, RateSeries& out);

// The time account by part (kTimeParts' order): each member's seconds, and
// the team's summed over its threads.
struct AccountSeries {
    std::vector<std::vector<double>> members;  // empty when the members are not told apart
    std::vector<double> team;
    double threads = 0;
    std::optional<double> span_seconds;
};
std::string read_account(const LoadedRecord& record, AccountSeries& out);

}  // namespace factorize
