#include "present/table.hpp"

#include <algorithm>

#include "text/format.hpp"

namespace factorize {

std::string table_text(const Table& table) {
    std::vector<size_t> widths(table.heading.size());
    for (size_t c = 0; c < table.heading.size(); ++c) widths[c] = table.heading[c].size();
    for (const Table::Row& row : table.rows)
        for (size_t c = 0; c < row.cells.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row.cells[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            if (c + 1 < cells.size() && c < widths.size()) out += std::string(widths[c] - cells[c].size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(table.heading);
    for (const Table::Row& row : table.rows) out += row.cells.empty() ? row.section + "\n" : line(row.cells);
    return out;
}

std::string table_markdown(const Table& table) {
    std::string out = "|";
    for (const std::string& h : table.heading) out += " " + markdown_cell(h) + " |";
    out += "\n|";
    for (size_t c = 0; c < table.heading.size(); ++c) out += "---|";
    out += "\n";
    for (const Table::Row& row : table.rows) {
        out += "|";
        if (row.cells.empty()) {
            out += " ***" + markdown_cell(row.section) + "*** |";
            for (size_t c = 1; c < table.heading.size(); ++c) out += " |";
        } else {
            for (const std::string& cell : row.cells) out += " " + markdown_cell(cell) + " |";
        }
        out += "\n";
    }
    return out;
}

std::string table_csv(const Table& table) {
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t c = 0; c < cells.size(); ++c) out += (c ? "," : "") + csv_field(cells[c]);
        out += "\n";
    };
    line(table.heading);
    for (const Table::Row& row : table.rows)
        if (!row.cells.empty()) line(row.cells);
    return out;
}

std::string table_html(const Table& table, const std::string& marked_class) {
    std::string out = "<table>\n<tr>";
    for (const std::string& h : table.heading) out += "<th>" + html_escape(h) + "</th>";
    out += "</tr>\n";
    for (const Table::Row& row : table.rows) {
        if (row.cells.empty()) {
            out += "<tr><td class=\"section\" colspan=\"" + std::to_string(table.heading.size()) + "\">" +
                   html_escape(row.section) + "</td></tr>\n";
            continue;
        }
        out += row.marked ? "<tr class=\"" + html_escape(marked_class) + "\">" : std::string("<tr>");
        for (const std::string& cell : row.cells) out += "<td>" + html_escape(cell) + "</td>";
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

}  // namespace factorize
