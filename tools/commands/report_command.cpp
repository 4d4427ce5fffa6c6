// `factorize_check report RECORD|DIR... --out FILE.html`: the records side
// by side with their verdicts, and each run's pictures, as one page that
// opens offline (present/report.hpp).
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "commands/commands.hpp"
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
void draw(const std::vector<LoadedRecord>& records, const std::string& dir, ReportInput& input) {
    input.pictures.assign(records.size(), {});
    DrawRequest request;
    request.out = dir;
    request.numbered = true;  // records of the same name in two directories
    request.comparison = records.size() >= 2;
    if (input.fleet) request.fleet = render_fleet_json(*input.fleet);
    const Drawing drawing = draw_records(records, request);
    input.missing = drawing.failures();
    input.notes = drawing.no_data();
    for (const Picture& picture : drawing.pictures) {
        if (picture.made != Picture::Made::kDrawn) continue;
        const std::string svg = read_text(dir + "/" + picture.stem + ".svg");
        if (svg.empty()) {
            input.missing.push_back("the " + picture.kind + " picture: its SVG could not be read back");
        } else if (picture.record && *picture.record < records.size()) {
            input.pictures[*picture.record].push_back({records[*picture.record].view.name + ": " + picture.kind, svg});
        } else if (picture.kind == "fleet") {
            input.fleet_pictures.push_back({"the nodes against their peers", svg});
        } else if (picture.kind == "history") {
            input.fleet_pictures.push_back({"each node against its own past", svg});
        } else if (picture.kind == "comparison") {
            input.comparison.push_back({"the runs compared", svg});
        }
    }
}

// Returns the fleet's table when the records are of two nodes or more:
// each node against its peers of the same processor.
std::optional<FleetTable> fleet_of_nodes(const std::vector<LoadedRecord>& records) {
    std::set<std::string> nodes;
    std::vector<FleetRun> runs;
    for (const LoadedRecord& r : records) {
        if (r.view.node) nodes.insert(*r.view.node);
        runs.push_back({r.file, group_value(r.document, "host.cpu_model"), r.view});
    }
    if (nodes.size() < 2) return std::nullopt;
    return fleet_of(runs, "host.cpu_model", kFleetTolerance);
}

}  // namespace

int run_report(const ReportOptions& options) {
    const std::optional<std::vector<LoadedRecord>> records = read_comparable_records(
        options.records, options.include_invalid, [](const std::string& m) { console().say("report: " + m); });
    if (!records) return kExitUsage;
    std::string error = check_creatable(options.out, options.force);
    if (!error.empty()) {
        console().say("report: " + error + (options.force ? "" : "; pass --force to replace it"));
        return kExitUsage;
    }
    ReportInput input;
    input.table = compare_records(*records, 0);
    input.generated = utc_now();
    input.fleet = fleet_of_nodes(*records);
    if (options.pictures) {
        // In TMPDIR, removed however the drawing ends.
        const ScratchDirectory pictures;
        if (pictures.path().empty())
            input.missing.push_back("no pictures: " + pictures.error());
        else
            draw(*records, pictures.path(), input);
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
