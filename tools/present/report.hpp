// `factorize_check report`: one self-contained HTML page of runs to mail or
// archive: the comparison table with its verdicts, and each run's result,
// build and host with its pictures inline. It opens offline and fetches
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
    std::string svg;     // the SVG document, as plot_records.py wrote it
};

struct ReportInput {
    CompareTable table;                              // the records side by side, with the verdicts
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
