#include "present/render.hpp"

#include "present/table.hpp"

#include <algorithm>
#include <functional>

#include "text/format.hpp"

namespace factorize {
namespace {

// Splits text into lines of at most width characters, at spaces where it can.
std::vector<std::string> wrap(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    width = std::max<size_t>(width, 1);
    std::string rest = text;
    while (rest.size() > width) {
        size_t cut = rest.rfind(' ', width);
        if (cut == std::string::npos || cut == 0) cut = width;
        lines.push_back(rest.substr(0, cut));
        rest = rest.substr(cut);
        if (!rest.empty() && rest[0] == ' ') rest = rest.substr(1);
    }
    lines.push_back(rest);
    return lines;
}

std::string pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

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
        const std::vector<std::string> parts = wrap(item, width);
        lines.insert(lines.end(), parts.begin(), parts.end() - 1);
        line = parts.back();
    }
    lines.push_back(line);
    return lines;
}

}  // namespace

std::string render_text(const CompareTable& table, size_t width) {
    const size_t n = std::max<size_t>(table.files.size(), 1);
    size_t name_width = 0;
    for (const CompareRow& row : table.rows) name_width = std::max(name_width, row.attribute.size());
    name_width += 3;  // the mark and a gap
    const size_t gap = 2;
    // A terminal narrower than the names leaves nothing to share: each
    // column then has its least rather than a width worked out below zero.
    const size_t share = width > name_width + n * gap ? (width - name_width) / n - gap : 0;
    const size_t column = std::max<size_t>(12, share);
    const size_t span = n * (column + gap) - gap;

    std::string out;
    auto emit = [&](const std::string& name, const std::vector<std::vector<std::string>>& cells, size_t cell_width) {
        size_t height = 0;
        for (const auto& c : cells) height = std::max(height, c.size());
        for (size_t line = 0; line < height; ++line) {
            std::string text = pad(line == 0 ? name : "", name_width);
            for (size_t i = 0; i < cells.size(); ++i) {
                std::string part = line < cells[i].size() ? cells[i][line] : "";
                text += i + 1 < cells.size() ? pad(part, cell_width + gap) : part;
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out += text + "\n";
        }
    };
    std::vector<std::vector<std::string>> header;
    for (size_t i = 0; i < table.files.size(); ++i)
        header.push_back(wrap(record_name(table.files[i]) + (i == table.baseline ? " (baseline)" : ""), column));
    emit("", header, column);

    std::string section;
    for (const CompareRow& row : table.rows) {
        if (absent_everywhere(row)) continue;
        if (row.section != section) {
            section = row.section;
            out += section + "\n";
        }
        const std::string name = std::string(row.differs ? "* " : "  ") + row.attribute;
        if (!row.differs) {
            emit(name, {wrap(row.cells.empty() ? "" : row.cells[0], span)}, span);
        } else {
            std::vector<std::vector<std::string>> cells;
            for (const std::string& cell : row.cells) cells.push_back(wrap(cell, column));
            emit(name, cells, column);
        }
    }
    out += "\n" + differs_footnote("*") + "\n";
    for (const std::string& part : absent_lines(table, std::max<size_t>(width, 40))) out += part + "\n";
    for (const std::string& line : table.conclusions)
        for (const std::string& part : wrap(line, std::max<size_t>(width, 40))) out += part + "\n";
    return out;
}

namespace {

// Returns the heading of compare's table: the attribute, then each record's
// name, the baseline's marked.
std::vector<std::string> heading_of(const CompareTable& table) {
    std::vector<std::string> heading = {"attribute"};
    for (size_t i = 0; i < table.files.size(); ++i)
        heading.push_back(record_name(table.files[i]) + (i == table.baseline ? " (baseline)" : ""));
    return heading;
}

// Returns compare's table as the one table model, each section's title
// before its rows: the attribute as shown, then the cells; with ditto, a
// value the same in every record once and "〃" after it.
Table table_of(const CompareTable& table, const std::function<std::string(const CompareRow&)>& attribute, bool ditto) {
    Table out;
    out.heading = heading_of(table);
    std::string section;
    for (const CompareRow& row : table.rows) {
        if (absent_everywhere(row)) continue;
        if (row.section != section) out.add_section(section = row.section);
        std::vector<std::string> cells = {attribute(row)};
        for (size_t i = 0; i < row.cells.size(); ++i)
            cells.push_back(!ditto || row.differs || i == 0 ? row.cells[i] : "〃");
        out.add(std::move(cells), row.differs);
    }
    return out;
}

}  // namespace

std::string render_markdown(const CompareTable& table) {
    const Table out = table_of(
        table, [](const CompareRow& row) { return row.differs ? "**" + row.attribute + "** ≠" : row.attribute; }, true);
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
        table_of(table, [](const CompareRow& row) { return row.attribute + (row.differs ? " ≠" : ""); }, false),
        "differs");
    if (const std::string note = absent_note(table); !note.empty())
        html += "<p class=\"note\">" + html_escape(note) + "</p>\n";
    return html;
}

}  // namespace factorize
