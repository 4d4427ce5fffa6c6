/*
 * Lays out one Table as aligned text, as text fitted to a terminal width with wrapped cells, and
 * as Markdown, CSV and HTML. Each function writes the heading and then the rows, treating a row
 * with no cells as a section's title. Escaping is left to markdown_cell, csv_field and
 * html_escape. table_text_fitted uses wrap_text to break each cell into its column's width.
 */
#include "present/table.hpp"

#include <algorithm>

#include "text/format.hpp"

namespace factorize {

std::string table_text(const Table& table) {
    // Widths are counted in bytes, and only the heading's columns get one. Cells past the
    // heading's count widen nothing.
    std::vector<size_t> widths(table.heading.size());
    for (size_t c = 0; c < table.heading.size(); ++c) widths[c] = table.heading[c].size();
    for (const Table::Row& row : table.rows)
        for (size_t c = 0; c < row.cells.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row.cells[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            // Every cell but the last is padded to its column's width plus two. A cell in a column
            // past the heading gets no padding, and the trim below removes the padding that
            // follows empty trailing cells.
            if (c + 1 < cells.size() && c < widths.size()) out += std::string(widths[c] - cells[c].size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(table.heading);
    for (const Table::Row& row : table.rows) out += row.cells.empty() ? row.section + "\n" : line(row.cells);
    return out;
}

std::vector<std::string> wrap_text(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    width = std::max<size_t>(width, 1);
    std::string rest = text;
    // Each pass cuts at the last space at or before index width, or inside a word when there is no
    // space past index 0. Example: "aaa bbb ccc" at width 5 cuts at 3, giving "aaa", then "bbb",
    // leaving "ccc". Empty text yields one empty line.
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

std::string table_text_fitted(const Table& table, size_t width) {
    // The count of value columns, at least one even when the heading has one column or none.
    const size_t n = std::max<size_t>(table.heading.size(), 2) - 1;
    size_t name_width = table.heading.empty() ? 0 : table.heading[0].size();
    for (const Table::Row& row : table.rows)
        if (!row.cells.empty()) name_width = std::max(name_width, row.cells[0].size());
    name_width += 1;
    const size_t gap = 2;
    // A terminal narrower than the names leaves nothing to share: each
    // column then has its least rather than a width worked out below zero.
    const size_t share = width > name_width + n * gap ? (width - name_width) / n - gap : 0;
    const size_t column = std::max<size_t>(12, share);
    const size_t span = n * (column + gap) - gap;

    auto pad = [](const std::string& text, size_t to) {
        return text.size() >= to ? text : text + std::string(to - text.size(), ' ');
    };
    std::string out;
    // Lays out one row: its name on the first line, its cells wrapped into
    // columns of cell_width, side by side, as many lines as the tallest.
    auto lay = [&](const std::vector<std::string>& cells, size_t cell_width) {
        std::vector<std::vector<std::string>> wrapped;
        // A row that is empty, or holds only an empty name, starts at no lines. Any value raises
        // the height to at least one, since wrap_text always returns a line.
        size_t height = cells.size() > 1 || (cells.size() == 1 && !cells[0].empty()) ? 1 : 0;
        for (size_t i = 1; i < cells.size(); ++i) {
            wrapped.push_back(wrap_text(cells[i], cell_width));
            height = std::max(height, wrapped.back().size());
        }
        for (size_t line = 0; line < height; ++line) {
            std::string text = pad(line == 0 && !cells.empty() ? cells[0] : "", name_width);
            for (size_t i = 0; i < wrapped.size(); ++i) {
                const std::string part = line < wrapped[i].size() ? wrapped[i][line] : "";
                // Padding every column but the last to its width plus the gap lines up the next
                // column; the last is left unpadded.
                text += i + 1 < wrapped.size() ? pad(part, cell_width + gap) : part;
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out += text + "\n";
        }
    };
    lay(table.heading, column);
    for (const Table::Row& row : table.rows) {
        if (row.cells.empty()) out += row.section + "\n";
        else lay(row.cells, row.cells.size() == 2 ? span : column);
    }
    return out;
}

std::string table_markdown(const Table& table) {
    std::string out = "|";
    for (const std::string& h : table.heading) out += " " + markdown_cell(h) + " |";
    out += "\n|";
    // The separator has one entry per heading cell. A data row with a different cell count is
    // written unchanged.
    for (size_t c = 0; c < table.heading.size(); ++c) out += "---|";
    out += "\n";
    for (const Table::Row& row : table.rows) {
        out += "|";
        if (row.cells.empty()) {
            // Empty cells fill out the section row to the heading's column count.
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
            // The colspan equals the heading's count, so the title spans the whole table.
            out += "<tr><td class=\"section\" colspan=\"" + std::to_string(table.heading.size()) + "\">" +
                   html_escape(row.section) + "</td></tr>\n";
            continue;
        }
        // marked_class is escaped because it sits inside an attribute.
        out += row.marked ? "<tr class=\"" + html_escape(marked_class) + "\">" : std::string("<tr>");
        for (const std::string& cell : row.cells) out += "<td>" + html_escape(cell) + "</td>";
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

}  // namespace factorize
