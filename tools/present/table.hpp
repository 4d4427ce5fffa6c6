// One table as every form lays it out: compare's, fleet's and the report's
// tables are built once as a Table and rendered by these, so that a form is
// written once and every table has it.
#pragma once

#include <string>
#include <vector>

namespace factorize {

struct Table {
    struct Row {
        std::vector<std::string> cells;  // as shown, plain text
        std::string section;             // a row that only titles what follows, across the table
        bool marked = false;             // a row the reader should see first (differs, flagged)
    };
    std::vector<std::string> heading;
    std::vector<Row> rows;

    // Adds a row of cells, or a section's title row.
    void add(std::vector<std::string> cells, bool marked = false) { rows.push_back({std::move(cells), "", marked}); }
    void add_section(std::string title) { rows.push_back({{}, std::move(title), false}); }
};

// Returns the table as text in columns as wide as their widest cell, two
// spaces apart; a section's title on a line of its own. No line ends in a
// space.
std::string table_text(const Table& table);

// Returns the table as text fitted to width, for tables whose cells are
// sentences: the first column, the rows' names, as wide as its widest cell
// and a space; the others share what is left evenly, at least 12
// characters each, two spaces apart. Every cell is wrapped at spaces into
// its column; a row of a name and one value lays that value across all the
// columns. A section's title on a line of its own; no line ends in a space.
std::string table_text_fitted(const Table& table, size_t width);

// Splits text into lines of at most width characters, at spaces where it
// can, within a word where it must.
std::vector<std::string> wrap_text(const std::string& text, size_t width);

// Returns the table in Markdown: every cell's '|' escaped, a section's
// title in bold italics in the first column.
std::string table_markdown(const Table& table);

// Returns the table as CSV (RFC 4180): the heading, then one line a row;
// sections are left out, since every row carries its own.
std::string table_csv(const Table& table);

// Returns the table in HTML, every text escaped: a section's title across
// the table in a cell of class "section", a marked row of class marked_class.
std::string table_html(const Table& table, const std::string& marked_class);

}  // namespace factorize
