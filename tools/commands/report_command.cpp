// `factorize_check report RECORD|DIR... --out FILE.html`: the records side
// by side with their verdicts, and each run's pictures, as one page that
// opens offline (present/report.hpp).
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "commands/commands.hpp"
#include "record/fields.hpp"
#include "host/probe.hpp"
#include "present/render.hpp"
#include "analysis/compare.hpp"
#include "analysis/fleet.hpp"
#include "present/plot.hpp"
#include "record/record_file.hpp"
#include "present/report.hpp"
#include "run/files.hpp"
#include "run/interrupts.hpp"
#include "text/console.hpp"

namespace factorize {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in || in.eof() ? text.str() : "";
}

// Draws the records, their comparison and the fleet into dir with one run
// of the picture script, and fills the pictures and what is missing.
void draw(const std::vector<LoadedRecord>& records, const std::string& dir, ReportInput& input, bool side_by_side) {
    input.pictures.assign(records.size(), {});
    DrawRequest request;
    request.out = dir;
    request.numbered = true;  // records of the same name in two directories
    request.comparison = side_by_side && records.size() >= 2;
    if (input.fleet) request.fleet = render_fleet_json(*input.fleet);
    const Drawing drawing = draw_records(records, request);
    input.missing = drawing.failures();
    input.notes = drawing.no_data();
    for (const Picture& picture : drawing.pictures) {
        if (picture.made != Picture::Made::kDrawn) continue;
        // A fleet's pictures go as PNG: a run's rate picture's SVG holds every
        // number's point, half a megabyte, and the fleet's every node's.
        const bool png = !side_by_side;
        const std::string svg = read_text(dir + "/" + picture.stem + (png ? ".png" : ".svg"));
        if (svg.empty()) {
            input.missing.push_back("the " + picture.kind + " picture: its " + (png ? "PNG" : "SVG") +
                                    " could not be read back");
        } else if (picture.record && *picture.record < records.size()) {
            input.pictures[*picture.record].push_back(
                {records[*picture.record].view.name + ": " + picture.kind, svg, png});
        } else if (picture.kind == "fleet") {
            input.fleet_pictures.push_back({"the nodes against their peers", svg, png});
        } else if (picture.kind == "history") {
            input.fleet_pictures.push_back({"each node against its own past", svg, png});
        } else if (picture.kind == "comparison") {
            input.comparison.push_back({"the runs compared", svg});
        }
    }
}

// Beyond this many records the page leads with the fleet and leaves the
// side-by-side table out: a table of a thousand columns is read by no one.
constexpr size_t kMostRecordsSideBySide = 8;

// Returns the fleet's table when the records are of two nodes or more:
// each node against its peers of the same processor.
std::optional<FleetTable> fleet_of_nodes(const std::vector<FleetRun>& runs) {
    std::set<std::string> nodes;
    for (const FleetRun& r : runs)
        if (r.view.node) nodes.insert(*r.view.node);
    if (nodes.size() < 2) return std::nullopt;
    return fleet_of(runs, kPeersField, kFleetTolerance);
}

// The flagged nodes a page shows in full, worst first; the others are rows
// of the fleet's table.
constexpr size_t kMostFlaggedInFull = 12;

// Returns the files of the worst flagged nodes' latest records, worst first.
std::vector<std::string> flagged_records(const FleetTable& fleet, const std::vector<FleetRun>& runs) {
    std::vector<std::string> files;
    for (const FleetNode& node : fleet.nodes) {
        if (!node.flagged || files.size() == kMostFlaggedInFull) continue;
        const FleetRun* latest = nullptr;
        for (const FleetRun& run : runs)
            if ((run.view.node ? *run.view.node : run.view.name) == node.node &&
                (!latest || run.view.end_unix_seconds.value_or(0) >= latest->view.end_unix_seconds.value_or(0)))
                latest = &run;
        if (latest) files.push_back(latest->file);
    }
    return files;
}

}  // namespace

int run_report(const ReportOptions& options) {
    auto say = [](const std::string& m) { console().say("report: " + m); };
    // Each record's view first, its document let go: a thousand whole runs
    // are gigabytes parsed. The documents of the records the page shows in
    // full are read again below.
    std::vector<FleetRun> runs;
    const std::optional<std::vector<LoadedRecord>> read = read_comparable_records(
        options.records, options.include_invalid, say,
        [&](LoadedRecord& record) {
            runs.push_back({record.file, group_value(record.document, kPeersField), record.view});
            record.document = nullptr;
        },
        Reading::kViewsOnly);
    if (!read) return kExitUsage;
    std::string error = check_creatable(options.out, options.force);
    if (!error.empty()) {
        const bool exists = error.find("exists already") != std::string::npos;
        console().say("report: " + error + (exists && !options.force ? "; pass --force to replace it" : ""));
        return kExitUsage;
    }
    ReportInput input;
    input.generated = utc_now();
    input.fleet = fleet_of_nodes(runs);
    input.records = read->size();
    // Few records side by side, each in full; many, the fleet and its
    // flagged nodes in full, the others rows of its table.
    std::vector<std::string> shown;
    if (read->size() <= kMostRecordsSideBySide || !input.fleet)
        for (const LoadedRecord& r : *read) shown.push_back(r.file);
    else
        shown = flagged_records(*input.fleet, runs);
    const bool side_by_side = read->size() <= kMostRecordsSideBySide || !input.fleet;
    std::vector<LoadedRecord> full;
    for (const std::string& file : shown) {
        LoadedRecord record;
        if (const std::string why = read_record(file, true, record); !why.empty()) {
            say(file + ": " + why);
            return kExitUsage;
        }
        full.push_back(std::move(record));
    }
    const std::vector<LoadedRecord>& records = full;
    input.table = compare_records(records, 0);
    input.side_by_side = side_by_side;
    if (options.pictures) {
        // In TMPDIR, removed however the drawing ends.
        const ScratchDirectory pictures;
        if (pictures.path().empty())
            input.missing.push_back("no pictures: " + pictures.error());
        else
            draw(records, pictures.path(), input, side_by_side);
    } else {
        input.notes.push_back("pictures left out, as asked (--no-pictures)");
    }
    throw_if_interrupted();  // a page begun is not finished after an interrupt
    error = write_whole_file(options.out, report_html(input), options.force);
    if (!error.empty()) {
        console().say("report: " + error);
        return kExitUsage;
    }
    console().say("report: " + options.out);
    // A picture asked for and not made fails the command, though the page
    // says what is missing: a job that publishes the page must see it.
    for (const std::string& line : input.missing) console().say("report: missing: " + line);
    return input.missing.empty() ? kExitValid : kExitUsage;
}

}  // namespace factorize
