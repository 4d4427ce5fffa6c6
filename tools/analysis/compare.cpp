#include "analysis/compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "model/bootstrap.hpp"
#include "model/statistics.hpp"
#include "record/record_view.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

using nlohmann::json;

const char* const kAbsent = kAbsentCell;

// Formats one number; every pattern is a literal of this file's table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format(const char* pattern, double value) {
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}
#pragma GCC diagnostic pop

struct Cell {
    std::string text;
    json raw;  // the record's own value, for equality and for JSON output
};

// The kinds of row. Each reads one or two values of a record by path.
enum class Kind {
    kFigure,     // a number; with `compared`, its change from the baseline follows it
    kRatio,      // the number at a over the number at b, compared like a figure
    kPair,       // two numbers side by side ("before / after", "p10 to p90")
    kText,       // a string as it stands
    kYesNo,      // a boolean
    kCustom,     // an attribute with a formatter of its own
    kPerCore,    // the per-core sustained rate (per_core_rate_of), compared like a figure
};

// What a run is: how it was made (build, host, settings), or what it
// measured or when; only the first kind is named among the differences.
enum Role : bool { kMeasured = false, kSetup = true };

struct RowRule {
    const char* section;
    const char* attribute;
    Kind kind;
    Role role;
    JsonPath path, other_path;     // the value read; a pair's second value or a ratio's denominator
    const char* pattern = "%.0f";   // a figure's or a pair's numbers
    const char* middle = "";        // between a pair's numbers
    const char* unit = "";          // after a pair's numbers
    double scale = 1, divisor = 1;  // shown = value * scale / divisor
    bool compared = false;          // a figure's change from the baseline is shown
    bool both_needed = false;       // a pair with one value missing is absent
    const char* missing_b = kAbsent;  // a pair's text for a missing second value
    std::function<Cell(const json&)> custom = nullptr;
};

RowRule figure(const char* section, const char* attribute, JsonPath path, const char* pattern, bool compared,
               double scale = 1, double divisor = 1) {
    RowRule r{section, attribute, Kind::kFigure, kMeasured, std::move(path), {}};
    r.pattern = pattern;
    r.compared = compared;
    r.scale = scale;
    r.divisor = divisor;
    return r;
}

RowRule setup_figure(const char* section, const char* attribute, JsonPath path, const char* pattern,
                     double divisor = 1) {
    RowRule r = figure(section, attribute, std::move(path), pattern, false, 1, divisor);
    r.role = kSetup;
    return r;
}

RowRule ratio(const char* section, const char* attribute, JsonPath numerator, JsonPath denominator,
              const char* pattern) {
    RowRule r{section, attribute, Kind::kRatio, kMeasured, std::move(numerator), std::move(denominator)};
    r.pattern = pattern;
    r.compared = true;
    return r;
}

RowRule pair(const char* section, const char* attribute, Role role, JsonPath a, JsonPath b, const char* pattern,
             const char* middle, const char* unit = "", double divisor = 1) {
    RowRule r{section, attribute, Kind::kPair, role, std::move(a), std::move(b)};
    r.pattern = pattern;
    r.middle = middle;
    r.unit = unit;
    r.divisor = divisor;
    return r;
}

RowRule text(const char* section, const char* attribute, Role role, JsonPath path) {
    return RowRule{section, attribute, Kind::kText, role, std::move(path), {}};
}

RowRule yes_no(const char* section, const char* attribute, JsonPath path) {
    return RowRule{section, attribute, Kind::kYesNo, kSetup, std::move(path), {}};
}

RowRule custom(const char* section, const char* attribute, Role role, std::function<Cell(const json&)> show) {
    RowRule r{section, attribute, Kind::kCustom, role, {}, {}};
    r.custom = std::move(show);
    return r;
}

// Returns CPUs as ranges: "0-3,8 (5)".
std::string cpu_list(const json& value) {
    if (!value.is_array()) return kAbsent;
    std::vector<long long> cpus;
    for (const json& cpu : value)
        if (cpu.is_number_integer()) cpus.push_back(cpu.get<long long>());
    if (cpus.empty()) return "not known";
    std::sort(cpus.begin(), cpus.end());
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
        i = j + 1;
    }
    return out + " (" + std::to_string(cpus.size()) + ")";
}

Cell build_known(const json& r) {
    const std::optional<bool> known = bool_at(r, {"build", "known"});
    if (!known) return {kAbsent, nullptr};
    std::string shown = *known ? "yes" : "no";
    if (!*known)
        if (auto why = cleaned_string_at(r, {"build", "why_unknown"})) shown += ": " + *why;
    return {shown, *known};
}

Cell openmp_runtime(const json& r) {
    auto library = cleaned_string_at(r, {"build", "openmp_library"});
    auto version = cleaned_string_at(r, {"build", "openmp_library_version"});
    if (!library) return {kAbsent, nullptr};
    return {*library + (version ? " (" + *version + ")" : ""),
            json::array({json_or_null(r, {"build", "openmp_library"}), json_or_null(r, {"build", "openmp_library_version"})})};
}

Cell commit(const json& r) {
    auto commit = cleaned_string_at(r, {"build", "commit"});
    if (!commit) return {kAbsent, nullptr};
    std::string shown = commit->substr(0, 12);
    if (bool_at(r, {"build", "tree_dirty"}).value_or(false)) shown += " with uncommitted changes";
    return {shown, json::array({json_or_null(r, {"build", "commit"}), json_or_null(r, {"build", "tree_dirty"})})};
}

Cell binary_hash(const json& r) {
    auto sha = cleaned_string_at(r, {"build", "binary_sha256"});
    return {sha ? sha->substr(0, 16) + "..." : kAbsent, json_or_null(r, {"build", "binary_sha256"})};
}

Cell affinity(const json& r) {
    const json* cpus = json_at(r, {"host", "cpu_affinity"});
    return {cpus ? cpu_list(*cpus) : kAbsent, json_or_null(r, {"host", "cpu_affinity"})};
}

Cell omp_variables(const json& r) {
    const json* env = json_at(r, {"host", "omp_environment"});
    if (!env || !env->is_object()) return {kAbsent, nullptr};
    std::string shown;
    for (auto it = env->begin(); it != env->end(); ++it)
        shown += (shown.empty() ? "" : " ") + clean(it.key()) + "=" + (it->is_string() ? clean(it->get<std::string>()) : "?");
    return {shown.empty() ? "none" : shown, *env};
}

Cell preflight_findings(const json& r) {
    const json* findings = json_at(r, {"preflight"});
    if (!findings || !findings->is_array()) return {kAbsent, nullptr};
    std::string shown;
    for (const json& f : *findings) {
        auto level = cleaned_string_at(f, {"level"});
        auto what = cleaned_string_at(f, {"text"});
        if (what) shown += (shown.empty() ? "" : "; ") + (level ? *level + ": " : "") + *what;
    }
    return {shown.empty() ? "nothing to say" : clean(shown), *findings};
}

// The table: every row compare shows, in order, under its section.
const std::vector<RowRule>& row_rules() {
    static const std::vector<RowRule> kRows = {
        text("result", "status", kMeasured, {"status"}),
        figure("result", "team", {"result", "team"}, "%.0f", false),
        figure("result", "elapsed time", {"result", "elapsed_seconds"}, "%.2f s", true),
        figure("result", "rate", {"result", "rate"}, "%.2f /s", true),
        [] {
            RowRule r{"result", "sustained per-core rate", Kind::kPerCore, kMeasured, {}, {}};
            r.pattern = "%.4g tests/s";
            r.compared = true;
            return r;
        }(),
        figure("result", "sustained rate per member", {"result", "sustained_remainder_tests_per_second"},
               "%.4g tests/s", false),
        figure("result", "cycles per remainder test", {"clock", "cycles_per_remainder_test"}, "%.2f", true),
        ratio("result", "cycles at the median rate", {"clock", "estimate_hz"}, {"timeline", "per_core_rate", "median"},
              "%.2f"),
        figure("result", "split efficiency", {"result", "split_efficiency"}, "%.2f %%", true, 100),
        figure("result", "per-core rate per CPU second got", {"per_core", "sustained_rate_per_cpu_second"},
               "%.4g tests/s", true),
        figure("result", "undisturbed divider (90th percentile)", {"per_core", "undisturbed_rate"}, "%.4g tests/s",
               true),
        figure("result", "cycles at the undisturbed divider", {"per_core", "undisturbed_cycles_per_remainder_test"},
               "%.2f", true),
        figure("result", "hypervisor's share of the CPUs (steal)", {"per_core", "steal_share"}, "%.2f %%", false, 100),
        pair("result", "cores x threads the team had", kSetup, {"per_core", "cores"}, {"per_core", "threads_per_core"},
             "%.0f", " x "),
        figure("result", "SMT factor", {"per_core", "smt_factor"}, "%.2f", false),

        text("result", "divider's figure from", kMeasured, {"per_core", "source"}),
        figure("result", "wall clock's per-core rate", {"per_core", "wall_clock_sustained_rate"}, "%.4g tests/s", true),

        figure("where the time went", "span, banner to last line", {"time_account", "span_seconds"}, "%.2f s", true),
        figure("where the time went", "on a CPU, summed", {"time_account", "team", "running_seconds"}, "%.2f s", true),
        figure("where the time went", "waiting behind own members", {"time_account", "team", "waiting_for_own_members_seconds"},
               "%.2f s", false),
        figure("where the time went", "waiting behind other processes",
               {"time_account", "team", "waiting_for_other_processes_seconds"}, "%.2f s", false),
        figure("where the time went", "throttled by a quota", {"time_account", "team", "throttled_seconds"}, "%.2f s",
               false),
        figure("where the time went", "taken by the hypervisor", {"time_account", "team", "stolen_seconds"}, "%.2f s",
               false),
        figure("where the time went", "idle, waiting for the slowest", {"time_account", "team", "idle_after_block_seconds"},
               "%.2f s", false),
        figure("where the time went", "asleep before the block's end", {"time_account", "team", "output_lock_seconds"},
               "%.2f s", false),
        text("where the time went", "CPU quota", kSetup, {"host", "cpu_limits", "quota", "text"}),

        figure("rate over the run", "per-core rate, median", {"timeline", "per_core_rate", "median"}, "%.4g tests/s",
               true),
        figure("rate over the run", "spread (IQR / median)", {"timeline", "per_core_rate", "relative_spread"},
               "%.2f %%", false, 100),
        [] {
            RowRule r = pair("rate over the run", "10th to 90th percentile", kMeasured,
                             {"timeline", "per_core_rate", "p10"}, {"timeline", "per_core_rate", "p90"}, "%.4g", " to ");
            r.both_needed = true;
            return r;
        }(),
        figure("rate over the run", "trend, last quarter vs first", {"timeline", "per_core_rate", "trend"}, "%+.2f %%",
               false, 100),
        figure("rate over the run", "numbers timed", {"timeline", "per_core_rate", "samples"}, "%.0f", false),

        figure("clock", "estimated core clock", {"clock", "estimate_hz"}, "%.3f GHz", false, 1, 1e9),
        pair("clock", "before / after the run", kMeasured, {"clock", "before", "hz"}, {"clock", "after", "hz"}, "%.3f",
             " / ", " GHz", 1e9),
        figure("clock", "kernel's reported clock", {"host", "kernel_mhz"}, "%.0f MHz", false),

        custom("build", "build known", kSetup, build_known),
        text("build", "version", kSetup, {"build", "version"}),
        text("build", "compiler", kSetup, {"build", "compiler_version_text"}),
        text("build", "build type", kSetup, {"build", "build_type"}),
        text("build", "compile flags", kSetup, {"build", "compile_flags"}),
        text("build", "link flags", kSetup, {"build", "link_flags"}),
        custom("build", "OpenMP runtime", kSetup, openmp_runtime),
        custom("build", "commit", kSetup, commit),
        custom("build", "binary SHA-256", kMeasured, binary_hash),  // the commit and flags say what differs

        text("host", "CPU model", kSetup, {"host", "cpu_model"}),
        setup_figure("host", "logical CPUs", {"host", "logical_cpus"}, "%.0f"),
        [] {
            RowRule r = pair("host", "cores x threads per core", kSetup, {"host", "cores"}, {"host", "threads_per_core"},
                             "%.0f", " x ");
            r.missing_b = "?";
            return r;
        }(),
        text("host", "kernel", kSetup, {"host", "kernel_release"}),
        text("host", "governor", kSetup, {"host", "governor"}),
        yes_no("host", "boost", {"host", "boost"}),
        yes_no("host", "hypervisor", {"host", "hypervisor"}),
        setup_figure("host", "memory", {"host", "memory_bytes"}, "%.1f GiB", 1073741824.0),
        custom("host", "CPU affinity", kSetup, affinity),
        custom("host", "OMP_* variables", kSetup, omp_variables),
        pair("host", "load average, start / end", kMeasured, {"host", "load_avg_1min_start"},
             {"host", "load_avg_1min_end"}, "%.2f", " / "),
        text("host", "host name", kSetup, {"host", "hostname"}),

        text("run", "made by", kMeasured, {"made_by"}),
        text("run", "start (UTC)", kMeasured, {"host", "start_utc"}),
        text("run", "end (UTC)", kMeasured, {"host", "end_utc"}),
        custom("run", "pre-flight", kMeasured, preflight_findings),
    };
    return kRows;
}

// Returns the number a figure or ratio row compares: its value unscaled.
std::optional<double> compared_value(const RowRule& rule, const LoadedRecord& record) {
    if (rule.kind == Kind::kPerCore) return record.view.per_core_rate;
    const json& r = record.document;
    std::optional<double> a = number_at(r, rule.path);
    if (rule.kind != Kind::kRatio) return a;
    std::optional<double> b = number_at(r, rule.other_path);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
}

// Returns one record's cell of a row.
Cell cell_of(const RowRule& rule, const LoadedRecord& record) {
    const json& r = record.document;
    auto shown = [&](double value) { return format(rule.pattern, value * rule.scale / rule.divisor); };
    switch (rule.kind) {
    case Kind::kFigure: {
        std::optional<double> v = number_at(r, rule.path);
        return {v ? shown(*v) : kAbsent, json_or_null(r, rule.path)};
    }
    case Kind::kPerCore:
    case Kind::kRatio: {
        std::optional<double> v = compared_value(rule, record);
        if (!v) return {kAbsent, nullptr};
        return {shown(*v), *v};
    }
    case Kind::kPair: {
        std::optional<double> a = number_at(r, rule.path), b = number_at(r, rule.other_path);
        if (rule.both_needed ? !a || !b : !a && !b) return {kAbsent, nullptr};
        if (rule.missing_b != kAbsent && !a) return {kAbsent, nullptr};
        return {(a ? shown(*a) : std::string(kAbsent)) + rule.middle + (b ? shown(*b) : std::string(rule.missing_b)) +
                    rule.unit,
                json::array({json_or_null(r, rule.path), json_or_null(r, rule.other_path)})};
    }
    case Kind::kText: {
        const json* node = json_at(r, rule.path);
        if (!node) return {kAbsent, nullptr};
        if (node->is_string()) return {clean(node->get<std::string>()), *node};
        if (node->is_null()) return {"not shown", nullptr};
        return {clean(node->dump(-1, ' ', false, json::error_handler_t::replace)), *node};
    }
    case Kind::kYesNo: {
        const json* node = json_at(r, rule.path);
        if (!node) return {kAbsent, nullptr};
        return {node->is_boolean() ? (node->get<bool>() ? "yes" : "no") : "not shown", *node};
    }
    case Kind::kCustom:
        return rule.custom(r);
    }
    return {kAbsent, nullptr};
}

}  // namespace

std::string change_text(const Change& change, const SideSamples& a, const SideSamples& b) {
    size_t shortest = SIZE_MAX;
    for (const SideSamples* side : {&a, &b})
        for (const std::vector<double>& run : *side) shortest = std::min(shortest, run.size());
    std::string how = "95 % interval, blocks of about " + std::to_string(block_length(shortest)) + " numbers";
    how += change.runs_resampled ? ", runs resampled" : "; one run a side: run-to-run variation not covered";
    return change_interval(change) + " (" + how + "): " + change.verdict;
}

std::string change_interval(const Change& c) {
    return percent(c.estimate, 2, true) + " [" + percent(c.low, 2, true) + " " + percent(c.high, 2, true) + "]";
}

std::pair<std::string, nlohmann::json> change_cell(const Change& c) {
    return {change_interval(c) + ": " + c.verdict,
            json{{"estimate", c.estimate}, {"low", c.low}, {"high", c.high}, {"verdict", c.verdict}}};
}

namespace {

// Returns the second verdict, on elapsed time, with the account's
// difference as its reason: "; elapsed time +95.91 %: slower (one run a
// side: no interval); the team got 48 % less CPU (1.94 to 1.00 CPUs):
// throttled by the CPU quota (a CPU quota of 1 CPU ...)". Empty without
// elapsed times.
std::string elapsed_verdict(const RecordView& base, const RecordView& other) {
    const std::optional<double> a = base.elapsed_seconds, b = other.elapsed_seconds;
    if (!a || !b || *a <= 0) return "";
    const double change = *b / *a - 1;
    const std::string verdict = change > kNoChangeTolerance    ? "slower"
                                : change < -kNoChangeTolerance ? "faster"
                                                               : "no change shown";
    std::string text = "; elapsed time " + percent(change, 2, true) + ": " + verdict + " (one run a side: no interval)";
    const std::optional<AccountCpus>& x = base.account;
    const std::optional<AccountCpus>& y = other.account;
    if (!x || !y) return text + (verdict == "no change shown" ? "" : "; no time account in both records to say why");
    if (x->got <= 0) return text;
    const double cpu_change = y->got / x->got - 1;
    if (std::fabs(cpu_change) <= kNoChangeTolerance) return text;
    text += "; the team got " + percent(std::fabs(cpu_change), 0, false) + (cpu_change < 0 ? " less" : " more") +
            " CPU (" + fixed(x->got, 2) + " to " + fixed(y->got, 2) + " CPUs)";
    if (cpu_change > 0) return text;
    // What took the difference from outside, or else the team itself.
    const TimePart* grew = nullptr;
    double most = 0;
    for (const TimePart& cause : kTimeParts) {
        if (!cause.outside) continue;
        const double more = y->taken.at(cause.name) - x->taken.at(cause.name);
        if (more > most) most = more, grew = &cause;
    }
    if (grew && most > 0.5 * (x->got - y->got)) {
        text += ": " + std::string(grew->because);
        if (grew->seconds == &TimeParts::throttled)
            if (other.quota_text) text += " (" + *other.quota_text + ")";
    } else {
        text += ": its members waited longer for the slowest one (the split, or more members than work)";
    }
    return text;
}

// Returns what each run says against the baseline: the change of its
// typical per-core rate with its interval and a verdict in words, and how
// the runs were made differently.
std::string conclusion(const CompareTable& table, const std::vector<LoadedRecord>& records, size_t i,
                       const std::vector<SideSamples>& samples, const std::optional<Change>& change) {
    const RecordView& base = records[table.baseline].view;
    const RecordView& other = records[i].view;
    std::string line = other.name + " against " + base.name + ": ";
    if (change) {
        line += "per-core rate (mean of the numbers) " + change_text(*change, samples[table.baseline], samples[i]);
    } else {
        // No per-number samples: the whole run's figure, with no interval.
        // Per-core figures are compared only with per-core figures.
        std::string figure_name = "sustained per-core rate";
        std::optional<double> x = base.per_core_rate, y = other.per_core_rate;
        if (!x || !y) {
            figure_name = "rate";
            x = base.rate;
            y = other.rate;
        }
        if (!x || !y || *x <= 0) return line + "no rate to compare";
        line += figure_name + " " + percent(*y / *x - 1, 2, true) +
                "; no per-number samples (a record without a timeline), so no interval and no verdict";
    }
    line += elapsed_verdict(base, other);
    std::string differences;
    for (const CompareRow& row : table.rows) {
        if (!row.setup || row.raw.size() <= i || row.raw[i] == row.raw[table.baseline]) continue;
        differences += (differences.empty() ? "" : ", ") + row.attribute;
    }
    return line + (differences.empty() ? "; no build or host attribute differs" : "; they differ in: " + differences);
}

}  // namespace

CompareTable compare_records(const std::vector<LoadedRecord>& records, size_t baseline) {
    CompareTable table;
    table.baseline = std::min(baseline, records.empty() ? 0 : records.size() - 1);
    for (const LoadedRecord& r : records) table.files.push_back(r.file);
    for (const RowRule& rule : row_rules()) {
        CompareRow row;
        row.section = rule.section;
        row.attribute = rule.attribute;
        row.setup = rule.role == kSetup;
        std::optional<double> base;
        if (rule.compared && !records.empty()) base = compared_value(rule, records[table.baseline]);
        for (size_t i = 0; i < records.size(); ++i) {
            Cell cell = cell_of(rule, records[i]);
            if (rule.compared && i != table.baseline) {
                std::optional<double> value = compared_value(rule, records[i]);
                if (value && base && *base != 0 && *value != *base)
                    cell.text += " (" + percent(*value / *base - 1, 2, true) + ")";
            }
            row.cells.push_back(cell.text);
            row.raw.push_back(cell.raw);
        }
        for (size_t i = 1; i < row.raw.size(); ++i)
            if (row.raw[i] != row.raw[0]) row.differs = true;
        table.rows.push_back(std::move(row));
    }
    // The change of each run's typical per-core rate, with its interval:
    // a row, so that every form of the table carries it.
    CompareRow change_row;
    change_row.section = "result";
    change_row.attribute = "per-core rate change, 95 % interval";
    std::vector<SideSamples> samples;
    for (const LoadedRecord& r : records) samples.push_back(r.view.samples);
    std::vector<std::optional<Change>> changes(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        if (i != table.baseline) changes[i] = change_between(samples[table.baseline], samples[i]);
        Cell cell{kAbsent, nullptr};
        if (i == table.baseline) cell = {"baseline", nullptr};
        else if (changes[i]) std::tie(cell.text, cell.raw) = change_cell(*changes[i]);
        change_row.cells.push_back(cell.text);
        change_row.raw.push_back(cell.raw);
    }
    change_row.differs = records.size() > 1;
    table.rows.insert(table.rows.begin() + 1, std::move(change_row));
    for (size_t i = 0; i < records.size(); ++i)
        if (i != table.baseline) table.conclusions.push_back(conclusion(table, records, i, samples, changes[i]));
    for (const std::optional<Change>& change : changes) table.verdicts.push_back(change ? change->verdict : "");
    return table;
}

}  // namespace factorize
