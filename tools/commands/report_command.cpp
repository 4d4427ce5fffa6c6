// `factorize_check report RECORD|DIR... --out FILE.html`: the records side
// by side with their verdicts, and each run's pictures, as one page that
// opens offline (record/report.hpp).
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "commands/commands.hpp"
#include "host/probe.hpp"
#include "record/compare.hpp"
#include "record/fleet.hpp"
#include "record/plot.hpp"
#include "record/record_file.hpp"
#include "record/report.hpp"
#include "run/files.hpp"
#include "text/console.hpp"

namespace factorize {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in || in.eof() ? text.str() : "";
}

// A temporary directory for the pictures, removed with its files.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/factorize_check.report.XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Draws each record and their comparison into dir; fills the pictures, or
// says why there are none.
void draw(const std::vector<LoadedRecord>& records, const std::string& dir, ReportInput& input) {
    input.pictures.assign(records.size(), {});
    if (dir.empty()) {
        input.no_pictures = "no temporary directory could be made for them";
        return;
    }
    std::string error;
    for (size_t i = 0; i < records.size(); ++i) {
        // A prefix of its own: records of the same name in two directories.
        DrawRequest request;
        request.out = dir;
        request.prefix = "r" + std::to_string(i) + "-";
        request.comparison = false;
        if (draw_records({records[i]}, request, Output::kDiscardStandardOutput, error) < 0) {
            input.no_pictures = error;
            return;
        }
        for (const char* kind : {"progress", "rate", "time"}) {
            const std::string svg = read_text(dir + "/" + request.prefix + records[i].view.stem + "-" + kind + ".svg");
            if (!svg.empty()) input.pictures[i].push_back({records[i].view.name + ": " + kind, svg});
        }
    }
    if (input.fleet && draw_fleet(render_fleet_json(*input.fleet), dir, Output::kDiscardStandardOutput, error) >= 0) {
        const std::string svg = read_text(dir + "/fleet.svg");
        if (!svg.empty()) input.fleet_pictures.push_back({"the nodes against their peers", svg});
    }
    if (records.size() < 2) return;
    DrawRequest request;
    request.out = dir;
    request.each = false;
    if (draw_records(records, request, Output::kDiscardStandardOutput, error) >= 0) {
        const std::string svg = read_text(dir + "/comparison.svg");
        if (!svg.empty()) input.comparison.push_back({"the runs compared", svg});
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
    {
        const TemporaryDirectory pictures;
        draw(*records, pictures.path(), input);
    }
    error = write_whole_file(options.out, report_html(input), options.force);
    if (!error.empty()) {
        console().say("report: " + error);
        return kExitUsage;
    }
    console().say("report: " + options.out + (input.no_pictures.empty() ? "" : " (no pictures: " + input.no_pictures + ")"));
    return kExitValid;
}

}  // namespace factorize
