/*
 * Reads a record's timeline, rate samples and time account into column vectors for its pictures,
 * checking types and lengths so that the columns can be indexed in step. Each reader returns an
 * empty string once it has filled its output. Otherwise it stops at the first problem and returns
 * why, and the output may then be partly filled. read_rates runs read_timeline first only to vouch
 * for the timeline, and drops its result.
 */
#include "record/series.hpp"

#include <cmath>

#include "record/record.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

using nlohmann::json;

bool is_number(const json& v) { return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()); }

// Reads the list at path under timeline into out: numbers, or integers
// when integer. Returns "" or why not.
template <typename T>
std::string read_list(const json& record, const JsonPath& path, const std::string& name, bool integer, std::vector<T>& out) {
    // A missing list leaves out untouched, because out is cleared only after the path is found to
    // hold an array. An integer column needs JSON integers: 3.0 is refused there even though it is
    // whole.
    const json* list = json_at(record, path);
    if (!list || !list->is_array()) return "the record has no " + name;
    out.clear();
    out.reserve(list->size());
    for (const json& v : *list) {
        if (integer ? !v.is_number_integer() : !is_number(v)) return name + " holds a value that is not a number";
        out.push_back(integer ? static_cast<T>(v.get<int64_t>()) : static_cast<T>(v.get<double>()));
    }
    return "";
}

}  // namespace

std::string read_timeline(const LoadedRecord& record, TimelineSeries& out) {
    const json& r = record.document;
    const json* timeline = json_at(r, {"timeline"});
    if (!timeline || !timeline->is_object()) return "the record has no timeline (a record made by verify, not by watch)";
    std::vector<int64_t> numbers;
    // Every read in the list runs before any message is looked at. The first non-empty message, in
    // this order, is the one returned.
    for (const std::string& why :
         {read_list(r, {"timeline", "number"}, "timeline.number", true, numbers),
          read_list(r, {"timeline", "arrived_ms"}, "timeline.arrived_ms", false, out.arrived_ms),
          read_list(r, {"timeline", "member"}, "timeline.member", true, out.member),
          read_list(r, {"timeline", "remainder_tests"}, "timeline.remainder_tests", true, out.tests)})
        if (!why.empty()) return why;
    // Lengths are checked after types, because each column must hold one entry for each
    // factorization line.
    if (numbers.size() != out.arrived_ms.size() || numbers.size() != out.member.size() || numbers.size() != out.tests.size())
        return "the timeline's columns differ in length";
    if (numbers.empty()) return "the timeline is empty: no factorization line arrived";
    // Any member index outside 0 to 2^20 fails the whole timeline.
    for (int64_t m : out.member)
        if (m < 0 || m > (int64_t{1} << 20)) return "the timeline names no member for some lines (no banner)";
    out.banner_ms = number_at(r, {"timeline", "banner_ms"});
    out.block_tests.clear();
    // block_tests keeps one entry for each array element, with nothing for a value that is not a
    // positive number, so its indices stay aligned with the members.
    if (const json* blocks = json_at(r, {"timeline", "member_block_tests"}); blocks && blocks->is_array())
        for (const json& b : *blocks)
            out.block_tests.push_back(is_number(b) && b.get<double>() > 0 ? std::optional<double>(b.get<double>())
                                                                         : std::nullopt);
    return "";
}

std::string read_rates(const LoadedRecord& record, RateSeries& out) {
    TimelineSeries timeline;
    // The timeline read here only vouches for the record, and its series is discarded.
    if (std::string why = read_timeline(record, timeline); !why.empty()) return why;
    const json& r = record.document;
    for (const std::string& why :
         {read_list(r, {"timeline", "per_core_rate", "sample_ms"}, "timeline.per_core_rate.sample_ms", false, out.ms),
          read_list(r, {"timeline", "per_core_rate", "sample_member"}, "timeline.per_core_rate.sample_member", true,
                    out.member),
          read_list(r, {"timeline", "per_core_rate", "sample_rate"}, "timeline.per_core_rate.sample_rate", false,
                    out.rate)})
        if (!why.empty()) return why;
    if (out.ms.size() != out.member.size() || out.ms.size() != out.rate.size())
        return "the rate samples' columns differ in length";
    // At least two samples are needed. With one or none, the message gives the count.
    if (out.rate.size() < 2) return "too few numbers were long enough to time (" + std::to_string(out.rate.size()) + ")";
    out.median = number_at(r, {"timeline", "per_core_rate", "median"});
    out.trend = number_at(r, {"timeline", "per_core_rate", "trend"});
    return "";
}

std::string read_account(const LoadedRecord& record, AccountSeries& out) {
    const json& r = record.document;
    // Only measured set to true counts. A missing or false flag returns the record's why_not,
    // where it has one.
    if (bool_at(r, {"time_account", "measured"}) != std::optional<bool>(true)) {
        const std::optional<std::string> why = cleaned_string_at(r, {"time_account", "why_not"});
        return "the record has no time account" + (why ? ": " + *why : std::string());
    }
    const json* team = json_at(r, {"time_account", "team"});
    const json* threads = json_at(r, {"time_account", "threads"});
    if (!team || !team->is_object() || !threads || !threads->is_number_integer() || threads->get<int64_t>() <= 0)
        return "the time account has no team part";
    // The lambda builds one value for each kTimeParts entry, in that order, with 0 where a part is
    // missing, so the team's row and the members' rows line up.
    auto parts = [](const json& seconds) {
        std::vector<double> row;
        for (const TimePart& part : kTimeParts)
            row.push_back(number_at(seconds, {part_field(part)}).value_or(0));
        return row;
    };
    out.team = parts(*team);
    out.threads = static_cast<double>(threads->get<int64_t>());
    out.members.clear();
    if (const json* members = json_at(r, {"time_account", "members"}); members && members->is_array()) {
        // Members are kept only when every entry is an object. An empty list, or a single stray
        // value, leaves members empty.
        bool all = !members->empty();
        for (const json& m : *members) all = all && m.is_object();
        if (all)
            for (const json& m : *members) out.members.push_back(parts(m));
    }
    out.span_seconds = number_at(r, {"time_account", "span_seconds"});
    return "";
}

}  // namespace factorize
