#include "present/render.hpp"

#include "present/table.hpp"

#include <algorithm>
#include <functional>

#include "text/format.hpp"

namespace factorize {
namespace {

// Says whether no record has the row's attribute: such rows are left out of
// the tables people read and named once under them.
bool absent_everywhere(const CompareRow& row) {
    for (const std::string& cell : row.cells)
        if (cell != kAbsentCell) return false;
    return true;
}

// Returns the names of the rows no record has.
std::vector<std::string> absent_names(const CompareTable& table) {
    std::vector<std::string> names;
    for (const CompareRow& row : table.rows)
        if (absent_everywhere(row)) names.push_back(row.attribute);
    return names;
}

// Returns "Not in these records: span, banner to last line; ...", or "".
// Names hold commas of their own, hence the semicolons.
std::string absent_note(const CompareTable& table) {
    std::string names;
    for (const std::string& name : absent_names(table)) names += (names.empty() ? "" : "; ") + name;
    return names.empty() ? "" : "Not in these records: " + names + ".";
}

// Returns the note in lines of at most width, each name kept whole on a
// line where it fits one.
std::vector<std::string> absent_lines(const CompareTable& table, size_t width) {
    const std::vector<std::string> names = absent_names(table);
    std::vector<std::string> lines;
    if (names.empty()) return lines;
    std::string line = "Not in these records:";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string item = names[i] + (i + 1 < names.size() ? ";" : ".");
        const std::string joined = line + " " + item;
        if (joined.size() <= width) {
            line = joined;
            continue;
        }
        lines.push_back(line);
        // A name longer than a line is cut at its spaces.
        const std::vector<std::string> parts = wrap_text(item, width);
        lines.insert(lines.end(), parts.begin(), parts.end() - 1);
        line = parts.back();
    }
    lines.push_back(line);
    return lines;
}

}  // namespace

namespace {

// Returns the heading of compare's table: the attribute, then each record's
// name, the baseline's marked.
std::vector<std::string> heading_of(const CompareTable& table) {
    std::vector<std::string> heading = {"attribute"};
    for (size_t i = 0; i < table.files.size(); ++i)
        heading.push_back(record_name(table.files[i]) + (i == table.baseline ? " (baseline)" : ""));
    return heading;
}

// How a value the same in every record is shown: in each record's column,
// once and "〃" after it, or once across all the columns.
enum class Same { kRepeated, kDitto, kAcross };

// Returns compare's table as the one table model, each section's title
// before its rows: the attribute as shown, then the cells.
Table table_of(const CompareTable& table, const std::function<std::string(const CompareRow&)>& attribute, Same same) {
    Table out;
    out.heading = heading_of(table);
    std::string section;
    for (const CompareRow& row : table.rows) {
        if (absent_everywhere(row)) continue;
        if (row.section != section) out.add_section(section = row.section);
        std::vector<std::string> cells = {attribute(row)};
        if (same == Same::kAcross && !row.differs) {
            cells.push_back(row.cells.empty() ? "" : row.cells[0]);
        } else {
            for (size_t i = 0; i < row.cells.size(); ++i)
                cells.push_back(same != Same::kDitto || row.differs || i == 0 ? row.cells[i] : "〃");
        }
        out.add(std::move(cells), row.differs);
    }
    return out;
}

}  // namespace

std::string render_text(const CompareTable& table, size_t width) {
    Table out = table_of(
        table, [](const CompareRow& row) { return std::string(row.differs ? "* " : "  ") + row.attribute; },
        Same::kAcross);
    out.heading[0] = "";
    std::string text = table_text_fitted(out, width) + "\n" + differs_footnote("*") + "\n";
    for (const std::string& part : absent_lines(table, std::max<size_t>(width, 40))) text += part + "\n";
    for (const std::string& line : table.conclusions)
        for (const std::string& part : wrap_text(line, std::max<size_t>(width, 40))) text += part + "\n";
    return text;
}

std::string render_markdown(const CompareTable& table) {
    const Table out = table_of(
        table, [](const CompareRow& row) { return row.differs ? "**" + row.attribute + "** ≠" : row.attribute; }, Same::kDitto);
    std::string text = table_markdown(out) + "\n≠ marks an attribute that differs; 〃 repeats the value to its left.\n";
    if (const std::string note = absent_note(table); !note.empty()) text += markdown_cell(note) + "\n";
    text += "\n";
    for (const std::string& line : table.conclusions) text += "- " + markdown_cell(line) + "\n";
    return text;
}

std::string render_csv(const CompareTable& table) {
    Table out;
    out.heading = {"section", "attribute", "differs"};
    for (const std::string& file : table.files) out.heading.push_back(clean(file));
    for (const CompareRow& row : table.rows) {
        std::vector<std::string> cells = {row.section, row.attribute, row.differs ? "yes" : "no"};
        cells.insert(cells.end(), row.cells.begin(), row.cells.end());
        out.add(std::move(cells), row.differs);
    }
    return table_csv(out);
}

nlohmann::json render_json(const CompareTable& table) {
    nlohmann::json j;
    j["baseline"] = table.baseline;
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& file : table.files) files.push_back(clean(file));
    j["records"] = files;
    nlohmann::json rows = nlohmann::json::array();
    for (const CompareRow& row : table.rows)
        rows.push_back({{"section", row.section},
                        {"attribute", row.attribute},
                        {"differs", row.differs},
                        {"shown", row.cells},
                        {"values", row.raw}});
    j["rows"] = rows;
    j["conclusions"] = table.conclusions;
    return j;
}

std::string differs_footnote(const std::string& mark) {
    return mark + " marks an attribute that differs; one shown once is the same in every record.";
}

std::string render_html(const CompareTable& table) {
    std::string html = table_html(
        table_of(table, [](const CompareRow& row) { return row.attribute + (row.differs ? " ≠" : ""); }, Same::kRepeated),
        "differs");
    if (const std::string note = absent_note(table); !note.empty())
        html += "<p class=\"note\">" + html_escape(note) + "</p>\n";
    return html;
}

}  // namespace factorize
