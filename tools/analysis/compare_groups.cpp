// compare --group-by FIELD: one column a value of a record field, each
// group's runs resampled for its change against the baseline group.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "model/bootstrap.hpp"
#include "model/statistics.hpp"
#include "analysis/compare.hpp"
#include "record/record_view.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {

using nlohmann::json;

namespace {

// Gives kAbsentCell where the value is missing and otherwise formats it with the given function,
// so the rate and cycles rows share one path to their cell text.
std::string optional_text(const std::optional<double>& value, std::string (*shown)(double)) {
    return value ? shown(*value) : std::string(kAbsentCell);
}

std::string rate_text(double rate) { return four_significant(rate) + " tests/s"; }
std::string cycles_text(double cycles) { return fixed(cycles, 2); }

// Records grouped by the value of a field, in the order the values first
// appear, with what each group's runs give together.
struct Groups {
    // values and members run in parallel: members[i] points into the caller's records vector for
    // values[i], so a Groups is only good while that vector lives.
    std::vector<std::string> values;
    std::vector<std::vector<const LoadedRecord*>> members;
    std::vector<SideSamples> sides;  // each run's samples; empty where a run has none
    // Each group's figures are medians across its runs, not pooled samples; spreads stays unset
    // for a group of one run.
    std::vector<std::optional<double>> rates, cycles, spreads;
};

// Returns the records grouped by field.
Groups group_records(const std::vector<LoadedRecord>& records, const std::string& field) {
    Groups groups;
    for (const LoadedRecord& r : records) {
        const std::string value = group_value(r.document, field);
        // The linear find keeps groups in the order their values first appear, at a cost quadratic
        // in the number of distinct values.
        auto it = std::find(groups.values.begin(), groups.values.end(), value);
        if (it == groups.values.end()) {
            groups.values.push_back(value);
            groups.members.emplace_back();
            // The push_back has just invalidated it, so it is set again to the value just added.
            it = groups.values.end() - 1;
        }
        groups.members[static_cast<size_t>(it - groups.values.begin())].push_back(&r);
    }
    const size_t n = groups.values.size();
    groups.sides.resize(n);
    groups.rates.resize(n);
    groups.cycles.resize(n);
    groups.spreads.resize(n);
    for (size_t g = 0; g < n; ++g) {
        std::vector<double> run_rates, run_cycles;
        for (const LoadedRecord* r : groups.members[g]) {
            // Only the first sample set of each run goes into its group's side, one entry per run.
            if (!r->view.samples.empty()) groups.sides[g].push_back(r->view.samples.front());
            if (r->view.divider_rate) run_rates.push_back(*r->view.divider_rate);
            if (const std::optional<double> cycles = cycles_result(r->view.divider_cycles)) run_cycles.push_back(*cycles);
        }
        groups.rates[g] = median(run_rates);
        groups.cycles[g] = median(run_cycles);
        // The spread needs two or more rates and a positive median: rates 100, 104 and 102 give a
        // median of 102 and a spread of 4 / 102, about 3.9 %.
        if (run_rates.size() > 1 && groups.rates[g] && *groups.rates[g] > 0) {
            const auto [low, high] = std::minmax_element(run_rates.begin(), run_rates.end());
            groups.spreads[g] = (*high - *low) / *groups.rates[g];
        }
        // A side with a run lacking samples is not resampled half.
        if (groups.sides[g].size() != groups.members[g].size()) groups.sides[g].clear();
    }
    return groups;
}

}  // namespace

CompareTable compare_groups(const std::vector<LoadedRecord>& records, const std::string& field, size_t baseline) {
    const Groups groups = group_records(records, field);
    const std::vector<std::string>& values = groups.values;
    const auto& members = groups.members;
    const auto& sides = groups.sides;
    const auto& rates = groups.rates;
    const auto& cycles = groups.cycles;
    const auto& spreads = groups.spreads;
    CompareTable table;
    // The baseline is clamped to the last group, and to 0 where there are none: baseline 5 with
    // three groups becomes 2.
    table.baseline = std::min(baseline, values.empty() ? 0 : values.size() - 1);
    for (const std::string& value : values) table.files.push_back(clean(field) + " = " + value);
    // cell(g) returns the shown text and the raw JSON. A row differs when any column's JSON
    // differs from the first column's, so equal text with unequal values still counts.
    auto add_row = [&](const char* attribute, auto cell) {
        CompareRow row;
        row.section = "groups by " + clean(field);
        row.attribute = attribute;
        for (size_t g = 0; g < values.size(); ++g) {
            std::pair<std::string, json> shown = cell(g);
            row.cells.push_back(shown.first);
            row.raw.push_back(shown.second);
        }
        for (size_t i = 1; i < row.raw.size(); ++i)
            if (row.raw[i] != row.raw[0]) row.differs = true;
        table.rows.push_back(std::move(row));
    };
    add_row("runs", [&](size_t g) { return std::make_pair(std::to_string(members[g].size()), json(members[g].size())); });
    add_row("records", [&](size_t g) {
        std::string names;
        json files = json::array();
        for (const LoadedRecord* r : members[g]) {
            names += (names.empty() ? "" : ", ") + r->view.name;
            files.push_back(clean(r->file));
        }
        return std::make_pair(names, files);
    });
    add_row("per-core rate, median of the runs", [&](size_t g) {
        return std::make_pair(optional_text(rates[g], rate_text), rates[g] ? json(*rates[g]) : json(nullptr));
    });
    add_row("cycles per remainder test, median", [&](size_t g) {
        return std::make_pair(optional_text(cycles[g], cycles_text), cycles[g] ? json(*cycles[g]) : json(nullptr));
    });
    // With no spread, a single run says "one run"; several runs without a usable median say
    // kAbsentCell.
    add_row("spread between runs (max - min) / median", [&](size_t g) {
        return std::make_pair(spreads[g] ? percent(*spreads[g]) : std::string(members[g].size() > 1 ? kAbsentCell : "one run"),
                              spreads[g] ? json(*spreads[g]) : json(nullptr));
    });
    std::vector<std::optional<Change>> changes(values.size());
    for (size_t g = 0; g < values.size(); ++g)
        if (g != table.baseline) changes[g] = change_between(sides[table.baseline], sides[g]);
    add_row("change against the baseline group", [&](size_t g) {
        // Every branch returns a pair of string and json, the type change_cell gives, so the
        // lambda has one return type.
        if (g == table.baseline) return std::make_pair(std::string("baseline"), json(nullptr));
        if (!changes[g]) return std::make_pair(std::string(kAbsentCell), json(nullptr));
        return change_cell(*changes[g]);
    });
    for (size_t g = 0; g < values.size(); ++g) {
        if (g == table.baseline) continue;
        // There is one conclusion per non-baseline group, in group order, as
        // CompareTable.conclusions expects.
        std::string line = table.files[g] + " against " + table.files[table.baseline] + ": ";
        if (changes[g])
            line += "per-core rate (mean of the numbers) " + change_text(*changes[g], sides[table.baseline], sides[g]);
        else
            line += "no per-number samples in every run, so no interval and no verdict";
        table.conclusions.push_back(line);
    }
    // There is one verdict per group. The baseline's changes entry is never set, so its verdict is
    // "".
    for (const std::optional<Change>& change : changes) table.verdicts.push_back(change ? change->verdict : "");
    return table;
}

}  // namespace factorize
