/*
 * Derives a RecordView from a parsed record, looking each figure up by its path and falling back
 * where older records lack a field, so that readers take their figures from the view and not from
 * the document. view_of calls the helpers here in order. per_core_rate_of gives whole_run_rate,
 * which also stands in for wall_clock_rate and divider_rate when those are missing. The samples
 * give the divider rate, and the clock estimate turns that rate into cycles. account_cpus turns
 * the time account into CPUs' worth, and largest_outside_cause picks from that result.
 */
#include "record/record_view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "host/clock.hpp"
#include "record/record.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {

using nlohmann::json;

// A record with a per_core section answers from that section alone, even where sustained_rate is
// missing there, so the older fallback is never mixed in.
std::optional<double> per_core_rate_of(const json& r) {
    if (json_at(r, {"per_core"})) return number_at(r, {"per_core", "sustained_rate"});
    const std::optional<double> team = number_at(r, {"result", "team"});
    const std::optional<double> cores = number_at(r, {"host", "cores"});
    // Without a team or a core count there is no fallback. A team larger than the cores shared
    // them, so its per-member rate is not per core: a team of 8 on 4 cores gives nothing, while a
    // team of 4 on 4 cores goes on.
    if (!team || !cores || *team > *cores) return std::nullopt;
    // An affinity list shorter than the team also means that members shared CPUs: 4 members pinned
    // to 2 CPUs give nothing. An affinity that is absent, empty or not an array is not held
    // against the team.
    if (const json* affinity = json_at(r, {"host", "cpu_affinity"}); affinity && affinity->is_array() &&
                                                                     !affinity->empty() &&
                                                                     static_cast<double>(affinity->size()) < *team)
        return std::nullopt;
    // Every member had a core of its own here, so the per-member sustained rate is taken as the
    // per-core rate.
    return number_at(r, {"result", "sustained_remainder_tests_per_second"});
}

// The span must be positive to divide by. Running seconds over the span give CPUs' worth: 120 s
// running over a 60 s span is 2 CPUs.
std::optional<AccountCpus> account_cpus(const json& r) {
    const std::optional<double> span = number_at(r, {"time_account", "span_seconds"});
    const std::optional<double> running = number_at(r, {"time_account", "team", "running_seconds"});
    if (!span || !running || *span <= 0) return std::nullopt;
    AccountCpus cpus;
    cpus.got = *running / *span;
    cpus.span_seconds = *span;
    // Each outside part always gets an entry in taken, 0 where the record lacks its seconds, so
    // largest_outside_cause weighs every one of them. team_seconds keeps only the parts the record
    // gives, in seconds and not divided.
    for (const TimePart& part : kTimeParts) {
        const std::optional<double> seconds = number_at(r, {"time_account", "team", part_field(part)});
        if (part.outside) cpus.taken[part.name] = seconds.value_or(0) / *span;
        if (seconds) cpus.team_seconds[part.name] = *seconds;
    }
    return cpus;
}

// A string is taken without its quotes. Any other value becomes its compact JSON text, with bad
// UTF-8 replaced instead of throwing, so grouping by a number or an object still yields a name. A
// missing path and a JSON null both read "(none)".
std::string group_value(const json& record, const std::string& field) {
    const json* node = json_at_dotted(record, field);
    if (!node) return "(none)";
    if (node->is_string()) return clean(node->get<std::string>());
    if (node->is_null()) return "(none)";
    return clean(node->dump(-1, ' ', false, json::error_handler_t::replace));
}

// A path whose filename is empty, such as one that ends in a separator, falls back to the whole
// path.
std::string record_name(const std::string& file) {
    std::string name = std::filesystem::path(file).filename().string();
    return clean(name.empty() ? file : name);
}

namespace {

// Returns a picture's title: the record's stem, its team, its processor,
// and its status unless valid.
std::string title_of(const json& r, const std::string& stem) {
    // A team that is not an integer is left out of the title. A status other than "valid" is
    // upper-cased, so "invalid" reads INVALID.
    std::string title = stem;
    if (const json* team = json_at(r, {"result", "team"}); team && team->is_number_integer())
        title += ", team of " + std::to_string(team->get<long long>());
    if (auto cpu = cleaned_string_at(r, {"host", "cpu_model"})) title += ", " + *cpu;
    if (auto status = cleaned_string_at(r, {"status"}); status && *status != "valid") {
        std::string upper = *status;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        title += ", " + upper;
    }
    return title;
}

// Returns each member's predicted finish, as RecordView says.
std::vector<std::optional<double>> finishes_at_model_rate(const json& r, std::optional<double> model_rate) {
    // The result has one entry for each element of member_block_tests, so its indices line up with
    // the members. A record without that array gives an empty vector.
    std::vector<std::optional<double>> finishes;
    const json* blocks = json_at(r, {"timeline", "member_block_tests"});
    if (!blocks || !blocks->is_array()) return finishes;
    const json* predicted = json_at(r, {"timeline", "member_predicted_finish_ms"});
    const double banner_ms = number_at(r, {"timeline", "banner_ms"}).value_or(0);
    for (size_t m = 0; m < blocks->size(); ++m) {
        const json& block = (*blocks)[m];
        std::optional<double> finish;
        // A member without a positive numeric block gets nothing, even where the record predicted
        // a finish for it. Otherwise the record's own prediction in ms wins. Failing that, the
        // finish is the banner plus the block at the model rate: a banner at 2000 ms and a block
        // of 6e9 tests at 3e8 tests a second give 2 + 20 = 22 s.
        if (block.is_number() && !block.is_boolean() && block.get<double>() > 0) {
            if (predicted && predicted->is_array() && m < predicted->size() && (*predicted)[m].is_number() &&
                std::isfinite((*predicted)[m].get<double>()))
                finish = (*predicted)[m].get<double>() / 1000.0;
            else if (model_rate && *model_rate > 0)
                finish = banner_ms / 1000.0 + block.get<double>() / *model_rate;
        }
        finishes.push_back(finish);
    }
    return finishes;
}

// Returns the seconds since 1970 of a UTC time as records write it
// ("2026-12-11T16:00:02Z"); nothing for any other text.
std::optional<double> unix_seconds(const std::string& text) {
    // The %n records how many characters were read, so the whole text must match and anything
    // after the Z fails. Because %n does not count toward sscanf's return, 7 means that every
    // field matched.
    struct tm t {};
    char zone = 0;
    int used = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &zone, &used) != 7 ||
        zone != 'Z' || static_cast<size_t>(used) != text.size())
        return std::nullopt;
    // struct tm counts its years from 1900 and its months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC, where mktime would apply the local zone. A result of -1
    // marks failure.
    const time_t seconds = timegm(&t);
    if (seconds == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<double>(seconds);
}

}  // namespace

// Fields are filled in the order they depend on one another: whole_run_rate before the two rates
// that fall back on it, samples before divider_rate, clock and vendor before divider_cycles, and
// model_rate before the predicted finishes.
RecordView view_of(const std::string& file, const json& r) {
    RecordView v;
    v.name = record_name(file);
    const std::string base = std::filesystem::path(file).filename().string();
    // The ".json" suffix is stripped only when something comes before it: "run.json" gives "run",
    // while a file named just ".json" keeps that name.
    v.stem = clean(base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0 ? base.substr(0, base.size() - 5)
                                                                                     : base);
    v.title = title_of(r, v.stem);
    // The range is set only when both ends are unsigned integers. Negative or fractional ends
    // leave the Range at its default.
    if (const json* first = json_at(r, {"result", "first_number"}), *last = json_at(r, {"result", "last_number"});
        first && last && first->is_number_unsigned() && last->is_number_unsigned())
        v.range = Range{first->get<uint64_t>(), last->get<uint64_t>()};
    if (const json* team = json_at(r, {"result", "team"}); team && team->is_number_unsigned())
        v.team = team->get<uint64_t>();
    // Bounded: a machine beyond this is not one anyone plans for.
    constexpr uint64_t kMostCores = uint64_t{1} << 20;
    v.cores = count_at(r, {"host", "cores"}, 1, kMostCores);
    if (!v.cores) v.cores = count_at(r, {"host", "logical_cpus"}, 1, kMostCores);
    v.rate = number_at(r, {"result", "rate"});
    v.elapsed_seconds = number_at(r, {"result", "elapsed_seconds"});
    v.whole_run_rate = per_core_rate_of(r);
    v.wall_clock_rate = number_at(r, {"per_core", "wall_clock_sustained_rate"});
    // Records without a wall-clock figure reuse whole_run_rate, so the two figures are equal for
    // them.
    if (!v.wall_clock_rate) v.wall_clock_rate = v.whole_run_rate;
    // The comparison is between optionals, so a missing made_by simply fails to match and is not
    // an error.
    v.screen = cleaned_string_at(r, {"made_by"}) == std::optional<std::string>("factorize_check screen");
    // A screen times each core by its thread's CPU clock.
    v.by_cpu_time = v.screen || cleaned_string_at(r, {"per_core", "source"}) == std::optional<std::string>("cpu time");
    v.samples = samples_of(r);
    // Without usable samples, the divider falls back to the whole run's rate.
    v.divider_rate = typical_rate(v.samples);
    if (!v.divider_rate) v.divider_rate = v.whole_run_rate;
    v.clock_hz = number_at(r, {"clock", "estimate_hz"});
    v.clock_low_hz = number_at(r, {"clock", "estimate_low_hz"}).value_or(0);
    v.clock_high_hz = number_at(r, {"clock", "estimate_high_hz"}).value_or(0);
    v.vendor = cleaned_string_at(r, {"host", "vendor"}).value_or("");
    // Cycles are worked out only with a clock estimate. The low and high bounds passed along are 0
    // in records that lack them.
    if (v.clock_hz)
        v.divider_cycles = cycles_within(*v.clock_hz, v.clock_low_hz, v.clock_high_hz, v.divider_rate,
                                         published_divider_floor(v.vendor));
    v.median_rate = number_at(r, {"timeline", "per_core_rate", "median"});
    // A median of 0 or below is passed over like a missing one, and the run's sustained rate is
    // used in its place.
    v.model_rate = v.median_rate && *v.median_rate > 0 ? v.median_rate
                                                       : number_at(r, {"result", "sustained_remainder_tests_per_second"});
    v.predicted_finish_seconds = finishes_at_model_rate(r, v.model_rate);
    v.account = account_cpus(r);
    v.quota_text = cleaned_string_at(r, {"host", "cpu_limits", "quota", "text"});
    v.node = cleaned_string_at(r, {"host", "slurm", "node_name"});
    if (!v.node) v.node = cleaned_string_at(r, {"host", "slurm", "node_pseudonym"});
    if (!v.node) v.node = cleaned_string_at(r, {"host", "hostname"});  // kept only when asked for
    v.valid = cleaned_string_at(r, {"status"}) == std::optional<std::string>("valid");
    v.build_brief = build_brief_of(r);
    // With a binary hash, the hash alone tells builds apart. Otherwise the brief plus the compile
    // flags is used, so the same compiler with different flags counts as a different build.
    if (const std::optional<std::string> sha = cleaned_string_at(r, {"build", "binary_sha256"}))
        v.build = *sha;
    else
        v.build = v.build_brief + " " + cleaned_string_at(r, {"build", "compile_flags"}).value_or("");
    // An end time in any other form than the record's UTC text leaves end_unix_seconds empty.
    if (const std::optional<std::string> end = cleaned_string_at(r, {"host", "end_utc"})) v.end_unix_seconds = unix_seconds(*end);
    return v;
}

// Only finite, positive rates are kept, and they all form one run. A record with none gives an
// empty side, not a side holding an empty run.
SideSamples samples_of(const json& record) {
    SideSamples side;
    const json* rates = json_at(record, {"timeline", "per_core_rate", "sample_rate"});
    if (!rates || !rates->is_array()) return side;
    std::vector<double> run;
    for (const json& rate : *rates)
        if (rate.is_number() && std::isfinite(rate.get<double>()) && rate.get<double>() > 0) run.push_back(rate.get<double>());
    if (!run.empty()) side.push_back(std::move(run));
    return side;
}

// Returns a pointer into kTimeParts, or null where no outside cause reached kLeastCpusTaken. For
// example, takes of 0.03 and 0.2 CPUs give the second.
const TimePart* largest_outside_cause(const AccountCpus& cpus) {
    const TimePart* most = nullptr;
    double most_taken = 0;
    for (const TimePart& cause : kTimeParts) {
        if (!cause.outside) continue;
        const auto taken = cpus.taken.find(cause.name);
        if (taken == cpus.taken.end() || taken->second < kLeastCpusTaken) continue;
        // The first of equals, in the account's order.
        if (!most || taken->second > most_taken) most_taken = taken->second, most = &cause;
    }
    return most;
}

}  // namespace factorize
