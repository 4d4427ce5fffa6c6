/*
 * Builds a table that sets run records side by side against a baseline, and writes a verdict and a
 * conclusion for each other run. A static list of row rules says, for each row, how to read one or
 * two values from a record and show them as a cell that holds both the shown text and the record's
 * raw JSON. compare_records applies every rule to every record and appends the percent change from
 * the baseline on compared rows. It then inserts a row for the divider's change, worked out from
 * each record's per-number samples, and builds one conclusion per non-baseline run. Raw values
 * decide which rows differ and which setup attributes a conclusion names. unjudged_because decides
 * the same way for the change row, the conclusions and the verdicts whether a change gets its
 * verdict.
 */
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
#include "record/fields.hpp"
#include "record/record_view.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

using nlohmann::json;

// cell_of tells a pair's default text for a missing second value apart from a custom one by
// pointer identity with this constant, not by its contents.
const char* const kAbsent = kAbsentCell;

// The divider's figure, as every verdict on it names it, and its row.
const std::string kDividerName = std::string("divider (") + kDividerWords + ")";
// Kept as a namespace-scope string because the row table stores its c_str() pointer as an
// attribute, and that pointer must stay valid as long as the static table exists.
const std::string kDividerRow = std::string("divider: ") + kDividerWords;

// A change that compare does not judge (unjudged_because says why).
constexpr char kNotJudged[] = "no verdict";

// A team throttled for this share of the CPU it got or more may have run at
// a lower clock.
constexpr double kThrottledShare = 0.01;

// Formats one number; every pattern is a literal of this file's table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format(const char* pattern, double value) {
    // Output longer than the buffer is cut short by snprintf, never overrun.
    char text[64];
    // The pattern must take exactly one double: every pattern in the row table has one conversion,
    // and literal percent signs are written as %%.
    snprintf(text, sizeof text, pattern, value);
    return text;
}
#pragma GCC diagnostic pop

// The text is what a table shows. The raw value decides whether a row differs across records and
// whether a setup attribute differs from the baseline.
struct Cell {
    std::string text;
    json raw;  // the record's own value, for equality and for JSON output
};

// A value of a record's, typed; absent where the record has none.
std::optional<double> number(const json* value) { return value ? number_at(*value, {}) : std::nullopt; }
// Like number, this yields nullopt for a missing value, so callers test it before use.
std::optional<std::string> text_of(const json* value) { return value ? cleaned_string_at(*value, {}) : std::nullopt; }
// A missing value and an explicit JSON null both become null, so they compare equal when rows are
// checked for differences.
json raw(const json* value) { return value ? *value : json(nullptr); }

// The kinds of row. Each reads one or two values of a record.
enum class Kind {
    kFigure,     // a number; with `compared`, its change from the baseline follows it
    kView,       // a figure of the record's view (record_view.hpp), compared like a figure
    kPair,       // two numbers side by side ("before / after", "p10 to p90")
    kText,       // a string as it stands
    kYesNo,      // a boolean
    kCustom,     // an attribute with a formatter of its own
};

// What a run is: how it was made (build, host, settings), or what it
// measured or when; only the first kind is named among the differences.
enum Role : bool { kMeasured = false, kSetup = true };

// One row of the table. The value functions return a pointer into the record, or null when the
// record lacks the field.
struct RowRule {
    const char* section;
    const char* attribute;
    Kind kind;
    Role role;
    // The second function is set only for pairs and is called only for them.
    std::function<const json*(const LoadedRecord&)> value, other;  // a pair's second value
    // Used only by kView rows, which read a figure from the record's view instead of its JSON.
    std::optional<double> RecordView::*view = nullptr;              // a view's figure
    const char* pattern = "%.0f";   // a figure's or a pair's numbers
    const char* middle = "";        // between a pair's numbers
    const char* unit = "";          // after a pair's numbers
    // Example: the split efficiency 0.8734 with scale 100 and "%.2f %%" shows as 87.34 %. The
    // clock 3.2e9 Hz with divisor 1e9 and "%.3f GHz" shows as 3.200 GHz.
    double scale = 1, divisor = 1;  // shown = value * scale / divisor
    bool compared = false;          // a figure's change from the baseline is shown
    bool both_needed = false;       // a pair with one value missing is absent
    const char* missing_b = kAbsent;  // a pair's text for a missing second value
    std::function<Cell(const LoadedRecord&)> custom = nullptr;
    // Custom rows have no value function, so a compared custom row needs this to give
    // compared_value its number.
    std::function<std::optional<double>(const LoadedRecord&)> compares = nullptr;  // a custom row's compared number
};

// The field is captured by value, so the returned function stays valid after this call returns.
std::function<const json*(const LoadedRecord&)> of(Field field) {
    return [field](const LoadedRecord& r) { return field_value(r, field); };
}

RowRule figure(const char* section, const char* attribute, Field field, const char* pattern, bool compared,
               double scale = 1, double divisor = 1) {
    // Figures are measured values, so they never enter the list of setup differences in a
    // conclusion.
    RowRule r{section, attribute, Kind::kFigure, kMeasured, of(field), nullptr};
    r.pattern = pattern;
    r.compared = compared;
    r.scale = scale;
    r.divisor = divisor;
    return r;
}

// Never compared, and marked as setup, so a change in this value is named among the ways two runs
// were made differently.
RowRule setup_figure(const char* section, const char* attribute, Field field, const char* pattern,
                     double divisor = 1) {
    RowRule r = figure(section, attribute, field, pattern, false, 1, divisor);
    r.role = kSetup;
    return r;
}

// A figure of the view, compared: the view's figures are the record's own
// meaning, worked out once for every reader.
RowRule view_figure(const char* section, const char* attribute, std::optional<double> RecordView::*view,
                    const char* pattern) {
    // A view row has no value function: cell_of and compared_value read the figure through the
    // member pointer.
    RowRule r{section, attribute, Kind::kView, kMeasured, nullptr, nullptr};
    r.view = view;
    r.pattern = pattern;
    r.compared = true;
    return r;
}

// The lambda captures the part by reference, so the part must outlive the rule. The parts come
// from kTimeParts, which the static table iterates by reference.
RowRule part_figure(const TimePart& part) {
    RowRule r{"where the time went", part.words, Kind::kFigure, kMeasured,
              [&part](const LoadedRecord& record) { return part_value(record, part); }, nullptr};
    r.pattern = "%.2f s";
    // Of the time parts, only running time gets a percent change from the baseline. The other
    // parts are shown without one.
    r.compared = part.seconds == &TimeParts::running;
    return r;
}

RowRule pair(const char* section, const char* attribute, Role role, Field a, Field b, const char* pattern,
             const char* middle, const char* unit = "", double divisor = 1) {
    RowRule r{section, attribute, Kind::kPair, role, of(a), of(b)};
    r.pattern = pattern;
    r.middle = middle;
    r.unit = unit;
    r.divisor = divisor;
    return r;
}

RowRule text(const char* section, const char* attribute, Role role, Field field) {
    return RowRule{section, attribute, Kind::kText, role, of(field), nullptr};
}

// Yes/no rows are always setup attributes.
RowRule yes_no(const char* section, const char* attribute, Field field) {
    return RowRule{section, attribute, Kind::kYesNo, kSetup, of(field), nullptr};
}

RowRule custom(const char* section, const char* attribute, Role role, std::function<Cell(const LoadedRecord&)> show) {
    RowRule r{section, attribute, Kind::kCustom, role, nullptr, nullptr};
    r.custom = std::move(show);
    return r;
}

// Returns a row of cycles: the figure with the clock's interval, a fault of
// the measurement named as one, compared as a figure.
RowRule cycles_row(const char* attribute, std::function<std::optional<Cycles>(const LoadedRecord&)> cycles_of) {
    // The cell's raw value is the cycles figure alone, so records that differ only in their
    // interval do not count as differing.
    RowRule r = custom("result", attribute, kMeasured, [cycles_of](const LoadedRecord& record) -> Cell {
        const std::optional<Cycles> c = cycles_of(record);
        if (!c) return {kAbsent, nullptr};
        if (c->impossible)
            return {"a fault of the measurement: " + fixed_within(c->value, c->low, c->high) +
                        ", below what the divider can do",
                    c->value};
        return {fixed_within(c->value, c->low, c->high) + (c->straddles ? " (reaches below the divider's published figure)" : ""),
                c->value};
    });
    // The compared number comes from cycles_result applied to the same cycles, not from the cell's
    // text.
    r.compares = [cycles_of](const LoadedRecord& record) { return cycles_result(cycles_of(record)); };
    r.compared = true;
    return r;
}

// Returns the cycles at the undisturbed divider as the record gives them,
// with their interval where it keeps one; a fault is kept out of it.
std::optional<Cycles> undisturbed_cycles(const LoadedRecord& record) {
    // The low and high bounds are clamped so the interval always contains the value. For example,
    // a value of 10 with a recorded low of 12 keeps 10 as its low.
    const std::optional<double> value = number(field_value(record, Field::kUndisturbedCycles));
    if (!value) return std::nullopt;
    Cycles c;
    c.value = c.low = c.high = *value;
    if (const std::optional<double> low = number(field_value(record, Field::kUndisturbedCyclesLow)))
        c.low = std::min(*low, *value);
    if (const std::optional<double> high = number(field_value(record, Field::kUndisturbedCyclesHigh)))
        c.high = std::max(*high, *value);
    return c;
}

// Returns CPUs as ranges: "0-3,8 (5)".
std::string cpu_list(const json& value) {
    // A value that is not an array shows as absent. An array with no integer entries shows "not
    // known".
    if (!value.is_array()) return kAbsent;
    std::vector<long long> cpus;
    for (const json& cpu : value)
        if (cpu.is_number_integer()) cpus.push_back(cpu.get<long long>());
    if (cpus.empty()) return "not known";
    std::sort(cpus.begin(), cpus.end());
    std::string out;
    // Each pass extends j over consecutive numbers. Example: [3,0,1,2,8] sorts to [0,1,2,3,8] and
    // gives "0-3,8 (5)". A duplicate breaks a run: [1,1,2] gives "1,1-2 (3)", and the count
    // includes the duplicate.
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
        i = j + 1;
    }
    return out + " (" + std::to_string(cpus.size()) + ")";
}

Cell build_known(const LoadedRecord& r) {
    const json* known = field_value(r, Field::kBuildKnown);
    // A missing or non-boolean value shows as absent. Only false takes the reason for the unknown
    // build.
    if (!known || !known->is_boolean()) return {kAbsent, nullptr};
    std::string shown = known->get<bool>() ? "yes" : "no";
    if (!known->get<bool>())
        if (auto why = text_of(field_value(r, Field::kBuildWhyUnknown))) shown += ": " + *why;
    return {shown, *known};
}

Cell openmp_runtime(const LoadedRecord& r) {
    auto library = text_of(field_value(r, Field::kOpenmpLibrary));
    auto version = text_of(field_value(r, Field::kOpenmpLibraryVersion));
    if (!library) return {kAbsent, nullptr};
    // The raw value holds both library and version, so a change of version alone marks the row as
    // differing.
    return {*library + (version ? " (" + *version + ")" : ""),
            json::array({raw(field_value(r, Field::kOpenmpLibrary)), raw(field_value(r, Field::kOpenmpLibraryVersion))})};
}

Cell commit(const LoadedRecord& r) {
    auto commit = text_of(field_value(r, Field::kCommit));
    if (!commit) return {kAbsent, nullptr};
    // Only the first 12 characters are shown. The raw value keeps the full commit and the dirty
    // flag for comparison.
    std::string shown = commit->substr(0, 12);
    const json* dirty = field_value(r, Field::kTreeDirty);
    // The note is added only when the dirty flag is a boolean true. A missing or non-boolean flag
    // adds nothing.
    if (dirty && dirty->is_boolean() && dirty->get<bool>()) shown += " with uncommitted changes";
    return {shown, json::array({raw(field_value(r, Field::kCommit)), raw(dirty)})};
}

Cell binary_hash(const LoadedRecord& r) {
    auto sha = text_of(field_value(r, Field::kBinarySha256));
    // Shows a 16-character prefix, while the full hash in raw decides differences.
    return {sha ? sha->substr(0, 16) + "..." : kAbsent, raw(field_value(r, Field::kBinarySha256))};
}

Cell affinity(const LoadedRecord& r) {
    const json* cpus = field_value(r, Field::kCpuAffinity);
    return {cpus ? cpu_list(*cpus) : kAbsent, raw(cpus)};
}

Cell omp_variables(const LoadedRecord& r) {
    const json* env = field_value(r, Field::kOmpEnvironment);
    if (!env || !env->is_object()) return {kAbsent, nullptr};
    std::string shown;
    for (auto it = env->begin(); it != env->end(); ++it)
        shown += (shown.empty() ? "" : " ") + clean(it.key()) + "=" + (it->is_string() ? clean(it->get<std::string>()) : "?");
    // An empty object shows "none" but keeps its raw {}, which differs from a record with no such
    // field.
    return {shown.empty() ? "none" : shown, *env};
}

Cell preflight_findings(const LoadedRecord& r) {
    const json* findings = field_value(r, Field::kPreflight);
    if (!findings || !findings->is_array()) return {kAbsent, nullptr};
    std::string shown;
    for (const json& f : *findings) {
        const auto [level_value, what_value] = finding_parts(f);
        auto level = text_of(level_value);
        auto what = text_of(what_value);
        // Findings without text are skipped, and the level prefix appears only when present.
        // Entries are joined with "; ".
        if (what) shown += (shown.empty() ? "" : "; ") + (level ? *level + ": " : "") + *what;
    }
    return {shown.empty() ? "nothing to say" : clean(shown), *findings};
}

// The table: every row compare shows, in order, under its section.
const std::vector<RowRule>& row_rules() {
    // Built once, on the first call, as a function-local static. The order of the vector is the
    // order of the rows in every form of the table.
    static const std::vector<RowRule> kRows = [] {
        std::vector<RowRule> rows = {
            text("result", "status", kMeasured, Field::kStatus),
            figure("result", "team", Field::kTeam, "%.0f", false),
            figure("result", "elapsed time", Field::kElapsedSeconds, "%.2f s", true),
            figure("result", "rate", Field::kRate, "%.2f /s", true),
            view_figure("result", kDividerRow.c_str(), &RecordView::divider_rate,
                        "%.4g tests/s"),
            cycles_row("cycles per remainder test", [](const LoadedRecord& r) { return r.view.divider_cycles; }),
            [] {
                RowRule r = custom("result", "cycles' 95 % interval (the clock's spread)", kMeasured,
                                   [](const LoadedRecord& record) -> Cell {
                                       const std::optional<Cycles>& c = record.view.divider_cycles;
                                       if (!c || !(c->high > c->low)) return {kAbsent, nullptr};
                                       const int d = decimals_within(c->low, c->high);
                                       return {fixed(c->low, d) + " to " + fixed(c->high, d), json::array({c->low, c->high})};
                                   });
                return r;
            }(),
            view_figure("result", "whole run's per-core rate", &RecordView::whole_run_rate, "%.4g tests/s"),
            figure("result", "sustained rate per member", Field::kRatePerMember, "%.4g tests/s", false),
            figure("result", "split efficiency", Field::kSplitEfficiency, "%.2f %%", true, 100),
            custom("result", "figures timed by", kMeasured,
                   [](const LoadedRecord& r) -> Cell {
                       return {r.view.by_cpu_time ? "the CPU time the members got" : "the wall clock", r.view.by_cpu_time};
                   }),
            view_figure("result", "wall clock's per-core rate", &RecordView::wall_clock_rate, "%.4g tests/s"),
            figure("result", "wall clock's per-core rate, steal left out", Field::kWallClockRateStealLeftOut,
                   "%.4g tests/s", true),
            figure("result", "undisturbed divider (90th percentile)", Field::kUndisturbedRate, "%.4g tests/s", true),
            cycles_row("cycles at the undisturbed divider", undisturbed_cycles),
            figure("result", "hypervisor's share of the CPUs (steal)", Field::kStealShare, "%.2f %%", false, 100),
            pair("result", "cores x threads the team had", kSetup, Field::kTeamCores, Field::kTeamThreadsPerCore, "%.0f",
                 " x "),
            figure("result", "SMT factor", Field::kSmtFactor, "%.2f", false),

            figure("where the time went", "span, banner to last line", Field::kAccountSpan, "%.2f s", true),
        };
        // Each time part named in kTimeParts gets its own row, in the table's order, except the
        // unaccounted part.
        for (const TimePart& part : kTimeParts)
            if (part.seconds != &TimeParts::unaccounted) rows.push_back(part_figure(part));
        const std::vector<RowRule> more = {
            text("where the time went", "CPU quota", kSetup, Field::kCpuQuota),

            figure("rate over the run", "per-core rate, median", Field::kRateMedian, "%.4g tests/s", true),
            figure("rate over the run", "spread (IQR / median)", Field::kRateRelativeSpread, "%.2f %%", false, 100),
            [] {
                RowRule r = pair("rate over the run", "10th to 90th percentile", kMeasured, Field::kRateP10,
                                 Field::kRateP90, "%.4g", " to ");
                // Both ends are needed: a record missing either percentile shows this row as
                // absent.
                r.both_needed = true;
                return r;
            }(),
            figure("rate over the run", "trend, last quarter vs first", Field::kRateTrend, "%+.2f %%", false, 100),
            figure("rate over the run", "numbers timed", Field::kRateSamples, "%.0f", false),

            figure("clock", "estimated core clock", Field::kClockHz, "%.3f GHz", false, 1, 1e9),
            pair("clock", "before / after the run", kMeasured, Field::kClockBeforeHz, Field::kClockAfterHz, "%.3f",
                 " / ", " GHz", 1e9),
            figure("clock", "kernel's reported clock", Field::kKernelMhz, "%.0f MHz", false),

            custom("build", "build known", kSetup, build_known),
            text("build", "version", kSetup, Field::kVersion),
            text("build", "compiler", kSetup, Field::kCompilerText),
            text("build", "build type", kSetup, Field::kBuildType),
            text("build", "compile flags", kSetup, Field::kCompileFlags),
            text("build", "link flags", kSetup, Field::kLinkFlags),
            custom("build", "OpenMP runtime", kSetup, openmp_runtime),
            custom("build", "commit", kSetup, commit),
            custom("build", "binary SHA-256", kMeasured, binary_hash),  // the commit and flags say what differs

            text("host", "CPU model", kSetup, Field::kCpuModel),
            setup_figure("host", "logical CPUs", Field::kLogicalCpus, "%.0f"),
            [] {
                RowRule r = pair("host", "cores x threads per core", kSetup, Field::kCores, Field::kThreadsPerCore,
                                 "%.0f", " x ");
                // With "?" for a missing threads-per-core, known cores still show (for example "8
                // x ?"). A missing first value makes the whole cell absent, in cell_of.
                r.missing_b = "?";
                return r;
            }(),
            text("host", "kernel", kSetup, Field::kKernelRelease),
            text("host", "governor", kSetup, Field::kGovernor),
            yes_no("host", "boost", Field::kBoost),
            yes_no("host", "hypervisor", Field::kHypervisor),
            setup_figure("host", "memory", Field::kMemoryBytes, "%.1f GiB", 1073741824.0),
            custom("host", "CPU affinity", kSetup, affinity),
            custom("host", "OMP_* variables", kSetup, omp_variables),
            pair("host", "load average, start / end", kMeasured, Field::kLoadStart, Field::kLoadEnd, "%.2f", " / "),
            text("host", "host name", kSetup, Field::kHostname),

            text("run", "made by", kMeasured, Field::kMadeBy),
            text("run", "start (UTC)", kMeasured, Field::kStartUtc),
            text("run", "end (UTC)", kMeasured, Field::kEndUtc),
            custom("run", "pre-flight", kMeasured, preflight_findings),
        };
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    }();
    return kRows;
}

// Returns the number a figure compares: its value unscaled.
std::optional<double> compared_value(const RowRule& rule, const LoadedRecord& record) {
    // Order of precedence: a view figure, then a custom row's own compared number, then the row's
    // JSON value as a number.
    if (rule.kind == Kind::kView) return record.view.*rule.view;
    if (rule.compares) return rule.compares(record);
    return number(rule.value(record));
}

// Returns one record's cell of a row.
Cell cell_of(const RowRule& rule, const LoadedRecord& record) {
    // Scaling applies only to the shown text. Compared numbers and raw values stay unscaled.
    auto shown = [&](double value) { return format(rule.pattern, value * rule.scale / rule.divisor); };
    switch (rule.kind) {
    case Kind::kFigure: {
        const json* value = rule.value(record);
        std::optional<double> v = number(value);
        // A value that is present but not numeric shows as absent, yet its raw JSON is kept and
        // still counts in differences.
        return {v ? shown(*v) : kAbsent, raw(value)};
    }
    case Kind::kView: {
        std::optional<double> v = compared_value(rule, record);
        if (!v) return {kAbsent, nullptr};
        return {shown(*v), *v};
    }
    case Kind::kPair: {
        const json *first = rule.value(record), *second = rule.other(record);
        std::optional<double> a = number(first), b = number(second);
        // Without both_needed, the pair is absent only when both numbers are missing. With it, the
        // pair is absent when either one is.
        if (rule.both_needed ? !a || !b : !a && !b) return {kAbsent, nullptr};
        // Only rows with a custom text for a missing second value need the first one; default
        // pairs show the absent mark in its place.
        if (rule.missing_b != kAbsent && !a) return {kAbsent, nullptr};
        return {(a ? shown(*a) : std::string(kAbsent)) + rule.middle + (b ? shown(*b) : std::string(rule.missing_b)) +
                    rule.unit,
                json::array({raw(first), raw(second)})};
    }
    case Kind::kText: {
        const json* node = rule.value(record);
        if (!node) return {kAbsent, nullptr};
        if (node->is_string()) return {clean(node->get<std::string>()), *node};
        // An explicit null shows "not shown" but has a null raw value, the same as a missing
        // field, so the two never differ.
        if (node->is_null()) return {"not shown", nullptr};
        // Values that are neither string nor null are dumped compactly, with invalid UTF-8
        // replaced instead of throwing.
        return {clean(node->dump(-1, ' ', false, json::error_handler_t::replace)), *node};
    }
    case Kind::kYesNo: {
        const json* node = rule.value(record);
        if (!node) return {kAbsent, nullptr};
        return {node->is_boolean() ? (node->get<bool>() ? "yes" : "no") : "not shown", *node};
    }
    case Kind::kCustom:
        return rule.custom(record);
    }
    // Reached only if the rule's kind is none of the enumerators handled above.
    return {kAbsent, nullptr};
}

}  // namespace

std::string change_text(const Change& change, const SideSamples& a, const SideSamples& b) {
    // The block length comes from the shortest run on either side.
    size_t shortest = SIZE_MAX;
    for (const SideSamples* side : {&a, &b})
        for (const std::vector<double>& run : *side) shortest = std::min(shortest, run.size());
    std::string how = "95 % interval, blocks of about " + std::to_string(block_length(shortest)) + " numbers";
    how += change.runs_resampled ? ", runs resampled" : "; one run a side: run-to-run variation not covered";
    return change_interval(change) + " (" + how + "): " + change.verdict;
}

// Signed percents with two decimals, e.g. "+1.23 % [-0.50 % +2.96 %]".
std::string change_interval(const Change& c) {
    return percent(c.estimate, 2, true) + " [" + percent(c.low, 2, true) + " " + percent(c.high, 2, true) + "]";
}

// The JSON half holds the same figures as numbers for the machine-readable forms.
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
    // Needs both elapsed times and a positive base. Otherwise the verdict adds nothing.
    if (!a || !b || *a <= 0) return "";
    // Example: 10 s against 19.591 s gives 0.9591, shown as +95.91 % and called slower when beyond
    // the tolerance.
    const double change = *b / *a - 1;
    const std::string verdict = change > kNoChangeTolerance    ? "slower"
                                : change < -kNoChangeTolerance ? "faster"
                                                               : "no change shown";
    std::string text = "; elapsed time " + percent(change, 2, true) + ": " + verdict + " (one run a side: no interval)";
    const std::optional<AccountCpus>& x = base.account;
    const std::optional<AccountCpus>& y = other.account;
    // With neither account, the lack of one is pointed out only when elapsed time changed.
    if (!x && !y) return text + (verdict == "no change shown" ? "" : "; neither record has a time account to say why");
    if (!x || !y) {
        // What the one account says: the cause from outside that took most.
        const RecordView& known = x ? base : other;
        const AccountCpus& cpus = x ? *x : *y;
        text += "; only " + known.name + " has a time account: its team got " + fixed(cpus.got, 2) + " CPUs";
        if (const TimePart* most = largest_outside_cause(cpus)) text += ", " + std::string(most->words) + " " + fixed(cpus.taken.at(most->name), 2) + " CPUs' worth";
        return text;
    }
    // A base with no CPU time cannot give a relative change of CPUs.
    if (x->got <= 0) return text;
    // Example: 1.94 CPUs against 1.00 gives -0.4845, shown as "48 % less".
    const double cpu_change = y->got / x->got - 1;
    if (std::fabs(cpu_change) <= kNoChangeTolerance) return text;
    text += "; the team got " + percent(std::fabs(cpu_change), 0, false) + (cpu_change < 0 ? " less" : " more") +
            " CPU (" + fixed(x->got, 2) + " to " + fixed(y->got, 2) + " CPUs)";
    // More CPU needs no cause from outside, so the text stops here.
    if (cpu_change > 0) return text;
    // What took the difference from outside, or else the team itself.
    const TimePart* grew = nullptr;
    double most = 0;
    // Finds the outside cause whose share of CPUs grew the most between the two accounts.
    for (const TimePart& cause : kTimeParts) {
        if (!cause.outside) continue;
        const double more = y->taken.at(cause.name) - x->taken.at(cause.name);
        if (more > most) most = more, grew = &cause;
    }
    // A cause is named only if it grew by more than half the CPUs lost. With 1.94 to 1.00, it must
    // have grown by more than 0.47.
    if (grew && most > 0.5 * (x->got - y->got)) {
        text += ": " + std::string(grew->because);
        // The quota text is taken from the other record, the one that lost CPU.
        if (grew->seconds == &TimeParts::throttled)
            if (other.quota_text) text += " (" + *other.quota_text + ")";
    } else {
        // When no outside cause explains the loss, the loss is put down to longer idle time.
        text += ": " + std::string(time_part(&TimeParts::idle).because) +
                " longer (the split, or more members than work)";
    }
    return text;
}

// Returns why the divider's change of other against base is not judged,
// or "": a record timed by the wall clock against one timed by CPU time
// differs by definition, and a throttled core may have come back at a lower
// clock, which a record without performance counters cannot tell from a
// slower divider.
std::string unjudged_because(const RecordView& base, const RecordView& other, const Change& change) {
    // Records timed differently are never judged, whatever the verdict says.
    if (base.by_cpu_time != other.by_cpu_time)
        return std::string("the records' divider figures are timed differently (") +
               (base.by_cpu_time ? "by CPU time" : "by the wall clock") + " against " +
               (other.by_cpu_time ? "by CPU time" : "by the wall clock") +
               "): set against each other on the wall clock's per-core rate, which both have";
    if (change.verdict == "no change shown") return "";
    // A negative estimate means the other run's rate fell, so the other run is the slower one.
    const RecordView& slower = change.estimate < 0 ? other : base;
    // When there is no account, the iterator is default-constructed, and it is used only after the
    // account has been checked.
    const auto throttled = slower.account ? slower.account->taken.find(time_part(&TimeParts::throttled).name)
                                          : std::map<std::string, double>::const_iterator{};
    // The threshold is 1 % of the CPUs the slower team got: with 2.00 CPUs, 0.02 CPUs' worth of
    // throttling suffices.
    if (slower.account && throttled != slower.account->taken.end() && throttled->second >= kThrottledShare * slower.account->got)
        return slower.name + " was " + time_part(&TimeParts::throttled).words + " (" + fixed(throttled->second, 2) +
               " CPUs' worth): a throttled core's clock may account for the difference, which a record without "
               "performance counters cannot tell from a slower divider";
    return "";
}

// Returns what each run says against the baseline: the change of its
// divider's figure with its interval and a verdict in words, and how the
// runs were made differently.
std::string conclusion(const CompareTable& table, const std::vector<LoadedRecord>& records, size_t i,
                       const std::vector<SideSamples>& samples, const std::optional<Change>& change) {
    const RecordView& base = records[table.baseline].view;
    const RecordView& other = records[i].view;
    std::string line = other.name + " against " + base.name + ": ";
    const std::string unjudged = change ? unjudged_because(base, other, *change) : "";
    // Runs timed differently are set against each other only by their wall clock's per-core rate,
    // which both records carry.
    if (change && base.by_cpu_time != other.by_cpu_time) {
        const std::optional<double> x = base.wall_clock_rate, y = other.wall_clock_rate;
        line += x && y && *x > 0 ? "wall clock's per-core rate " + percent(*y / *x - 1, 2, true) + " (no interval)"
                                 : std::string("no figure both records have");
        line += "; no verdict on the divider: " + unjudged;
    } else if (change) {
        line += kDividerName + " " + change_text(*change, samples[table.baseline], samples[i]);
        // The change and its interval still show. Only the verdict is withheld, with the reason
        // given.
        if (!unjudged.empty()) line += "; not called " + change->verdict + ": " + unjudged;
    } else {
        // No per-number samples: the whole run's figure, with no interval.
        // Per-core figures are compared only with per-core figures.
        std::string figure_name = "whole run's per-core rate";
        std::optional<double> x = base.whole_run_rate, y = other.whole_run_rate;
        // Falls back to the plain rate when either record lacks the per-core figure, so one
        // per-core figure is never set against a rate that is not per core.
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
        // Only setup rows count, and only when this record's raw value differs from the
        // baseline's.
        if (!row.setup || row.raw.size() <= i || row.raw[i] == row.raw[table.baseline]) continue;
        differences += (differences.empty() ? "" : ", ") + row.attribute;
    }
    return line + (differences.empty() ? "; no build or host attribute differs" : "; they differ in: " + differences);
}

}  // namespace

CompareTable compare_records(const std::vector<LoadedRecord>& records, size_t baseline) {
    CompareTable table;
    // Clamps an out-of-range baseline to the last record: 7 with three records gives 2. With no
    // records it gives 0.
    table.baseline = std::min(baseline, records.empty() ? 0 : records.size() - 1);
    for (const LoadedRecord& r : records) table.files.push_back(r.file);
    for (const RowRule& rule : row_rules()) {
        CompareRow row;
        row.section = rule.section;
        row.attribute = rule.attribute;
        row.setup = rule.role == kSetup;
        // Rows of these three sections describe a single record.
        row.of_one_record = std::string(rule.section) == "result" || std::string(rule.section) == "build" ||
                            std::string(rule.section) == "host";
        std::optional<double> base;
        // The baseline's compared number is read once per rule, not once per record.
        if (rule.compared && !records.empty()) base = compared_value(rule, records[table.baseline]);
        for (size_t i = 0; i < records.size(); ++i) {
            Cell cell = cell_of(rule, records[i]);
            if (rule.compared && i != table.baseline) {
                std::optional<double> value = compared_value(rule, records[i]);
                // The change is appended only when both numbers exist, the base is nonzero and the
                // values differ. For example, 200 to 210 adds "(+5.00 %)".
                if (value && base && *base != 0 && *value != *base)
                    cell.text += " (" + percent(*value / *base - 1, 2, true) + ")";
            }
            row.cells.push_back(cell.text);
            row.raw.push_back(cell.raw);
        }
        // Differences are judged against the first record, not the baseline.
        for (size_t i = 1; i < row.raw.size(); ++i)
            if (row.raw[i] != row.raw[0]) row.differs = true;
        table.rows.push_back(std::move(row));
    }
    // The change of each run's typical per-core rate, with its interval:
    // a row, so that every form of the table carries it.
    CompareRow change_row;
    change_row.section = "result";
    change_row.attribute = "divider's change, 95 % interval";
    std::vector<SideSamples> samples;
    for (const LoadedRecord& r : records) samples.push_back(r.view.samples);
    // The baseline's entry stays empty, and so do entries for which change_between gives none.
    std::vector<std::optional<Change>> changes(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        if (i != table.baseline) changes[i] = change_between(samples[table.baseline], samples[i]);
        Cell cell{kAbsent, nullptr};
        if (i == table.baseline) cell = {"baseline", nullptr};
        else if (changes[i]) {
            std::tie(cell.text, cell.raw) = change_cell(*changes[i]);
            // Unjudged changes keep their interval, but both text and raw carry the not-judged
            // verdict instead.
            if (!unjudged_because(records[table.baseline].view, records[i].view, *changes[i]).empty()) {
                cell.text = change_interval(*changes[i]) + ": " + kNotJudged;
                cell.raw["verdict"] = kNotJudged;
            }
        }
        change_row.cells.push_back(cell.text);
        change_row.raw.push_back(cell.raw);
    }
    // The change row always counts as differing once there is more than one record.
    change_row.differs = records.size() > 1;
    // Placed second, after the first rule's row (the status), so every form of the table carries
    // it near the top.
    table.rows.insert(table.rows.begin() + 1, std::move(change_row));
    // Conclusions follow record order and skip the baseline, so there are one fewer than the
    // records.
    for (size_t i = 0; i < records.size(); ++i)
        if (i != table.baseline) table.conclusions.push_back(conclusion(table, records, i, samples, changes[i]));
    for (size_t i = 0; i < records.size(); ++i) {
        const std::optional<Change>& change = changes[i];
        const bool judged = change && unjudged_because(records[table.baseline].view, records[i].view, *change).empty();
        // One verdict per record, in order: the baseline and records without a change get an empty
        // string, and unjudged changes get the not-judged word.
        table.verdicts.push_back(judged ? change->verdict : change ? kNotJudged : "");
    }
    return table;
}

}  // namespace factorize
