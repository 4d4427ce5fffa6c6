// `factorize_check report`: one self-contained HTML page of runs to mail or
// archive: for a few runs, the comparison table with its verdicts and each
// run's result, build and host with its pictures inline; for a fleet, the
// fleet first (its pictures, groups, nodes and histories), then only its
// flagged nodes' runs in full, so that a thousand nodes make a page of
// megabytes, not of gigabytes. It opens offline and fetches
// nothing (a Content-Security-Policy forbids it), and every string from a
// record, which is untrusted input, is escaped: markup in a record shows as
// text and a script in one never runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "present/render.hpp"
#include "analysis/fleet.hpp"

namespace factorize {

// A picture to show in the page.
struct ReportPicture {
    std::string title;   // for people; from the tool, or a record's name
    std::string svg;     // the SVG document, as plot_records.py wrote it, or the PNG's bytes
    bool png = false;    // a PNG: a run's pictures among a fleet's, a fraction of their SVG's size
};

struct ReportInput {
    size_t records = 0;                              // every record the page is of
    // The records shown in full are few and side by side, with the verdicts;
    // else the fleet's flagged nodes' latest records, and the others are
    // rows of the fleet's table.
    bool side_by_side = true;
    CompareTable table;                              // the records shown in full
    std::vector<std::vector<ReportPicture>> pictures;  // per record, in the table's order
    std::vector<ReportPicture> comparison;           // the comparison picture, when drawn
    std::vector<std::string> missing;                // pictures asked for and not made, each with why
    std::vector<std::string> notes;                  // pictures the records have no data for (once a kind and reason), or none asked for
    std::string generated;                           // when, UTC
    std::optional<FleetTable> fleet;                 // the nodes against their peers, when the runs are of several nodes
    std::vector<ReportPicture> fleet_pictures;       // the fleet's picture, when drawn
};


// Returns the whole page.
std::string report_html(const ReportInput& input);

}  // namespace factorize
