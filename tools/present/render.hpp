// present/: the forms records and verdicts are read in: text, Markdown, CSV, HTML,
// JSON, JUnit, Prometheus, pictures and the report.
//
// How compare's and fleet's tables are shown: each form built on the one
// table model (present/table.hpp), JSON from the tables' own values.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/compare.hpp"
#include "analysis/fleet.hpp"

namespace factorize {

// Render the table: text that fits width columns, Markdown, CSV, JSON, and
// an HTML table for the report (every text escaped). Text, Markdown and HTML
// leave out the rows that no record has and name them once under the table;
// CSV and JSON keep every row, for programs.
std::string render_text(const CompareTable& table, size_t width);
std::string render_markdown(const CompareTable& table);
std::string render_csv(const CompareTable& table);
nlohmann::json render_json(const CompareTable& table);
std::string render_html(const CompareTable& table);

// Returns the table's footnote with mark ("*" in text, "≠" in Markdown and HTML).
std::string differs_footnote(const std::string& mark);

// Render the fleet's table: text, Markdown, CSV, JSON and HTML.
std::string render_fleet_text(const FleetTable& table);
std::string render_fleet_markdown(const FleetTable& table);
std::string render_fleet_csv(const FleetTable& table);
nlohmann::json render_fleet_json(const FleetTable& table);
std::string render_fleet_html(const FleetTable& table);  // every text escaped; the flagged rows of class "flagged"

}  // namespace factorize
