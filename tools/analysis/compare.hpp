// analysis/: judgements across records: compare's verdicts, the fleet's rules, the
// drains they ask for, and the detection benchmark of those rules.
//
// `factorize_check compare`: runs side by side, as columns, with their
// attributes as rows. An attribute equal in every record is shown once;
// differing ones are marked. A record is untrusted input: any bytes get an
// answer (a table or a refusal naming the file and the reason), no crash.
//
// The rows are one table (compare.cpp) of a few kinds; present/render.hpp
// lays the same table out as text, Markdown, CSV, HTML or JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "model/bootstrap.hpp"
#include "record/record_file.hpp"
#include "record/record_view.hpp"

namespace factorize {

struct CompareRow {
    std::string section;
    std::string attribute;
    std::vector<std::string> cells;  // one per record, as shown
    std::vector<nlohmann::json> raw; // one per record, the record's own value
    bool differs = false;
    bool setup = false;              // says how a run was made (build, host), not what it measured
    bool of_one_record = false;      // what one record gave, how it was built or where it ran: worth
                                     // showing for each record alone
};

struct CompareTable {
    std::vector<std::string> files;
    size_t baseline = 0;
    std::vector<CompareRow> rows;
    std::vector<std::string> conclusions;  // one per record other than the baseline
    // Each column's headline verdict against the baseline, judged on the
    // interval: "faster", "slower", "no change shown", or "" (the baseline,
    // or no interval to judge by).
    std::vector<std::string> verdicts;
};

// Builds the table of records (at least one), relative to records[baseline].
CompareTable compare_records(const std::vector<LoadedRecord>& records, size_t baseline);

// Returns a change with its interval: "+1.20 % [+0.40 % +2.00 %]", the one
// form that every text of a change starts with.
std::string change_interval(const Change& change);

// Returns a change as compare's conclusions say it: "+1.20 % [+0.40 %
// +2.00 %] (95 % interval, ...): faster".
std::string change_text(const Change& change, const SideSamples& a, const SideSamples& b);

// Returns a change as a table's cell: "+1.20 % [+0.40 % +2.00 %]: faster",
// and its values for JSON ({estimate, low, high, verdict}).
std::pair<std::string, nlohmann::json> change_cell(const Change& change);

// The text of a table's cell that has no value.
constexpr char kAbsentCell[] = "n/a";

// Builds the table of groups: one column per value of field (a dotted path
// such as host.cpu_model), in the order they first appear, each with its
// number of runs, its typical per-core rate and cycles per remainder test,
// the spread between its runs, and its change against the baseline group
// with its interval (runs resampled, then blocks within each run).
CompareTable compare_groups(const std::vector<LoadedRecord>& records, const std::string& field, size_t baseline);

}  // namespace factorize
