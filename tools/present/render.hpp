// present/: the forms records and verdicts are read in: text, Markdown, CSV, HTML,
// JSON, JUnit, Prometheus, pictures and the report.
//
// How compare's and fleet's tables are shown: each form built on the one
// table model (present/table.hpp), JSON from the tables' own values.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Render one node's history: text, Markdown, CSV and JSON.
std::string render_history_text(const NodeHistory& history);
std::string render_history_markdown(const NodeHistory& history);
std::string render_history_csv(const NodeHistory& history);
nlohmann::json render_history_json(const NodeHistory& history);

// What a form needs besides the table: text's width, and the verdict that
// fails a compare gate in JUnit.
struct RenderSettings {
    size_t width = 100;
    std::string fail_on;
};

// One form of a table: its name on the command line and how it is written.
template <typename Table>
struct Renderer {
    const char* format;
    std::function<std::string(const Table&, const RenderSettings&)> render;
};

// Returns the forms of compare's and fleet's tables, text first (the
// default); the command line offers their names.
const std::vector<Renderer<CompareTable>>& compare_renderers();
const std::vector<Renderer<FleetTable>>& fleet_renderers();
const std::vector<Renderer<NodeHistory>>& history_renderers();

// Returns the names of the forms, for the command line.
template <typename Table>
std::vector<std::string> format_names(const std::vector<Renderer<Table>>& renderers) {
    std::vector<std::string> names;
    for (const Renderer<Table>& r : renderers) names.push_back(r.format);
    return names;
}

// Returns the table in the named form; text where the name is no form's.
template <typename Table>
std::string rendered(const std::vector<Renderer<Table>>& renderers, const std::string& format, const Table& table,
                     const RenderSettings& settings) {
    for (const Renderer<Table>& r : renderers)
        if (format == r.format) return r.render(table, settings);
    return renderers.front().render(table, settings);
}

}  // namespace factorize
