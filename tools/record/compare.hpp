// `factorize_check compare`: runs side by side, as columns, with their
// attributes as rows. An attribute equal in every record is shown once;
// differing ones are marked. A record is untrusted input: any bytes get an
// answer (a table or a refusal naming the file and the reason), no crash.
//
// The rows are one table (compare.cpp) of a few kinds; the renderers
// (compare_render.cpp) lay the same table out as text, Markdown, CSV or JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record/record_file.hpp"

namespace factorize {

struct CompareRow {
    std::string section;
    std::string attribute;
    std::vector<std::string> cells;  // one per record, as shown
    std::vector<nlohmann::json> raw; // one per record, the record's own value
    bool differs = false;
    bool setup = false;              // says how a run was made (build, host), not what it measured
};

struct CompareTable {
    std::vector<std::string> files;
    size_t baseline = 0;
    std::vector<CompareRow> rows;
    std::vector<std::string> conclusions;  // one per record other than the baseline
};

// Builds the table of records (at least one), relative to records[baseline].
CompareTable compare_records(const std::vector<LoadedRecord>& records, size_t baseline);

// Returns a record's file as a column is headed: its name without the
// directory, cleaned.
std::string record_name(const std::string& file);

// Render the table: text that fits width columns, Markdown, CSV, JSON.
std::string render_text(const CompareTable& table, size_t width);
std::string render_markdown(const CompareTable& table);
std::string render_csv(const CompareTable& table);
nlohmann::json render_json(const CompareTable& table);

}  // namespace factorize
