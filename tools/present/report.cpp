/*
 * Builds the report as one HTML string. The head carries a Content-Security-Policy and inline
 * style. The fleet section follows when a fleet table is given, then either the comparison's
 * verdicts, pictures and table or a note on the flagged nodes, then any missing pictures and
 * notes, and last one section for each record in the table with its own rows and pictures.
 * Pictures are embedded as base64 data: URLs, so the page stands alone, and every string taken
 * from the input passes through html_escape before it reaches the markup. The tables' layout comes
 * from render_fleet_html, render_html and table_html.
 */
#include "present/report.hpp"

#include <algorithm>

#include "present/table.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Inline style is the only kind the page's policy permits. The section cell class and the flagged
// row class match what table_html and render_fleet_html emit.
const char kStyle[] = R"(body{font-family:sans-serif;margin:2em;max-width:1250px;color:#222}
table{border-collapse:collapse;margin:1em 0;font-size:14px}
td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}
th{background:#f3f3f3}
tr.differs td:first-child{font-weight:bold}
td.section{background:#e8eef6;font-style:italic}
p.verdict{font-size:15px}
img{max-width:100%;border:1px solid #ddd;margin:0.5em 0}
.note{color:#555}
tr.flagged td{background:#fbe9e2}
ul.missing{color:#a00})";

// Returns bytes as base64, for a data: URL.
std::string base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes becomes four six-bit indices, read from the 24-bit value high
    // to low. The cast through unsigned char stops bytes above 127 from sign-extending. Example:
    // bytes 0x4D 0x61 0x6E form 0x4D616E, which gives indices 19, 22, 5, 46.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
    }
    // One or two bytes are left over. The missing bytes count as zero and '=' pads the group to
    // four characters: one byte gives two '=' and two bytes give one. A length that is a multiple
    // of three skips this block.
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Returns line as a sentence: its first letter upper case, a full stop.
std::string sentence(std::string line) {
    // Only an ASCII a–z first letter is raised. An empty line becomes just ".".
    if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
    return line + ".";
}

// Returns a picture as an image: an SVG in an <img> element runs no script
// and loads nothing, whatever it holds.
std::string picture_html(const ReportPicture& picture) {
    // When png is set, svg holds the PNG's bytes, so only the media type changes. The title serves
    // as both the alt text and the caption.
    return "<figure><img alt=\"" + html_escape(picture.title) + "\" src=\"data:image/" +
           (picture.png ? "png" : "svg+xml") + ";base64," + base64(picture.svg) + "\"><figcaption>" +
           html_escape(picture.title) + "</figcaption></figure>\n";
}

}  // namespace

std::string report_html(const ReportInput& input) {
    const CompareTable& table = input.table;
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched and no script may run: images only as data.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n";
    // Takes the larger of the records the page covers and the records shown in full. A fleet page
    // that shows only a few flagged runs therefore still counts every run.
    const size_t runs = std::max(input.records, table.files.size());
    page += "<title>factorize_ZOVE: " + plural(runs, "run", "runs") + "</title>\n";
    page += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    page += "<h1>factorize_ZOVE: " + plural(runs, "run", "runs") + "</h1>\n";
    page += "<p class=\"note\">Made by factorize_check report on " + html_escape(input.generated) +
            ". Records are shown as they are: every text from them is escaped.</p>\n";
    if (input.fleet) {
        page += "<h2>Fleet</h2>\n";
        for (const ReportPicture& picture : input.fleet_pictures) page += picture_html(picture);
        page += render_fleet_html(*input.fleet);
    }
    if (input.side_by_side) {
        page += "<h2>Comparison</h2>\n";
        for (const std::string& line : table.conclusions) page += "<p class=\"verdict\">" + html_escape(line) + "</p>\n";
        // A table with no conclusions is taken to hold a single run.
        if (table.conclusions.empty()) page += "<p>One run: nothing to compare it with.</p>\n";
        for (const ReportPicture& picture : input.comparison) page += picture_html(picture);
        page += render_html(table);
        page += "<p class=\"note\">" + differs_footnote("≠") + "</p>\n";
    } else {
        // In fleet mode the table holds the flagged nodes' latest runs, so an empty table means no
        // node is flagged. The whole note is built first and escaped as one string.
        page += "<h2>Flagged nodes</h2>\n<p class=\"note\">" +
                html_escape(plural(runs, "run", "runs") + ": every node is a row of the fleet's table above; " +
                            (table.files.empty() ? std::string("no node is flagged")
                                                 : "the latest run of the " + plural(table.files.size(), "flagged node", "worst flagged nodes") + " follows, worst first") +
                            ". To set a few runs side by side: factorize_check compare RECORD...") +
                "</p>\n";
    }
    if (!input.missing.empty()) {
        page += "<h3>Missing pictures</h3>\n<ul class=\"missing\">\n";
        for (const std::string& line : input.missing) page += "<li>" + html_escape(line) + "</li>\n";
        page += "</ul>\n";
    }
    for (const std::string& line : input.notes) page += "<p class=\"note\">" + html_escape(sentence(line)) + "</p>\n";
    // One section per record in the table's order. pictures[i] belongs to files[i], and when
    // pictures is shorter, the later records get no pictures.
    for (size_t i = 0; i < table.files.size(); ++i) {
        page += "<h2>" + html_escape(record_name(table.files[i])) + "</h2>\n";
        page += "<p class=\"note\">" + html_escape(clean(table.files[i])) + "</p>\n";
        Table alone;
        alone.heading = {"attribute", "this record"};
        // Only rows marked of_one_record are repeated, each with this record's cell. The bounds
        // test skips any row whose cells end before this record.
        for (const CompareRow& row : table.rows)
            if (row.of_one_record && i < row.cells.size()) alone.add({row.attribute, row.cells[i]});
        // add() leaves marked false, so the empty class name is never written.
        page += table_html(alone, "");
        if (i < input.pictures.size())
            for (const ReportPicture& picture : input.pictures[i]) page += picture_html(picture);
    }
    return page + "</body>\n</html>\n";
}

}  // namespace factorize
