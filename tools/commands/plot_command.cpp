// `factorize_check plot [RECORD...]`: draws run records, and with --plan the
// plan of their range and machine, as pictures in --out (present/plot.hpp).
// Pictures and plan.json of the same names are replaced: drawing into a
// directory is asking for them.
#include <set>

#include "commands/commands.hpp"
#include "host/calibrate.hpp"
#include "host/probe.hpp"
#include "host/topology.hpp"
#include "model/plan.hpp"
#include "model/statistics.hpp"
#include "present/plot.hpp"
#include "record/record.hpp"
#include "record/record_file.hpp"
#include "run/files.hpp"
#include "text/console.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Teams and CPUs beyond this are not a plan anyone can draw.
constexpr uint64_t kMostPlotted = 4096;

// Writes OUT/plan.json for the records' range and machine at their median
// per-core rate, unless told otherwise; returns the plan to draw, or
// nothing after saying why it could not.
std::optional<PlanPicture> write_plan(const PlotOptions& options, const std::vector<LoadedRecord>& records) {
    const Range range = records.empty() ? kBenchmarkRange : records.front().range();
    std::vector<double> rates;
    std::set<uint64_t> teams;
    std::optional<uint64_t> cpus = options.cpus;
    for (const LoadedRecord& record : records) {
        const RecordView& view = record.view;
        if (view.median_rate && *view.median_rate > 0) rates.push_back(*view.median_rate);
        if (view.team && *view.team >= 1 && *view.team <= kMostPlotted) teams.insert(*view.team);
        if (!cpus && view.cores && *view.cores <= kMostPlotted) cpus = view.cores;
    }
    if (range.last - range.first >= kMaxRangeCount) {
        console().say("plot: the records' range is too large to plan");
        return std::nullopt;
    }
    PlanMachine machine;
    if (cpus) {
        machine.description = plural(*cpus, "core", "cores") + " of one thread each";
        machine.dividers = Dividers{*cpus, 1, 1};
        machine.smt_source = "no SMT";
    } else {
        const Topology topology = read_topology();
        machine.description = topology_text(topology) + " (" + topology.source + ")";
        machine.dividers = dividers_of(topology, 1);
        machine.smt_source = "assumed: plot measures nothing";
    }
    for (uint64_t team : default_teams(machine.dividers)) teams.insert(team);
    Calibration calibration;
    bool rate_given = true;
    if (options.rate) {
        calibration.rate = *options.rate;
    } else if (!rates.empty()) {
        calibration.rate = *median(rates);
    } else {
        calibration = measure_division_rate();
        rate_given = false;
    }
    const RangeCost costs(range);
    const std::vector<PlanRow> rows =
        plan_rows(costs, std::vector<uint64_t>(teams.begin(), teams.end()), machine.dividers, calibration.rate);
    nlohmann::json plan = plan_json(costs, rows, machine, calibration, rate_given);
    plan["context"] = context_json(probe_host());
    const std::string path = options.out + "/plan.json";
    const std::string error = write_whole_file(path, plan.dump(2) + "\n", true);
    if (!error.empty()) {
        console().say("plot: " + error);
        return std::nullopt;
    }
    PlanPicture picture{range, machine.dividers.cores * machine.dividers.threads_per_core, calibration.rate, {}};
    for (const PlanRow& row : rows)
        picture.rows.push_back({row.cost.team, row.predicted_elapsed, row.cost.split_efficiency()});
    return picture;
}

}  // namespace

int run_plot(const PlotOptions& options) {
    if (const std::string why = make_directory(options.out); !why.empty()) {
        console().say("plot: " + why);
        return kExitUsage;
    }
    // Read once: the plan, the figures and the pictures come from these.
    const ReadRecords read = read_records(options.records, true);
    for (const std::string& refused : read.refused) console().say("plot: " + refused + "; no picture made of it");
    for (const std::string& skipped : read.skipped) console().say("plot: " + skipped);
    // What compare cannot set side by side is not drawn side by side either.
    if (const std::string mismatch = check_comparable(read.records); !mismatch.empty()) {
        console().say("plot: " + mismatch);
        return kExitUsage;
    }
    DrawRequest request;
    request.out = options.out;
    if (options.plan) {
        request.plan = write_plan(options, read.records);
        if (!request.plan) return kExitUsage;
    }
    if (read.records.empty() && !request.plan) return read.refused.empty() ? kExitValid : kExitUsage;
    const Drawing drawing = draw_records(read.records, request);
    for (const std::string& file : drawing.files()) console().out(file + "\n");
    // A record without the data for a picture is no fault: said once a
    // kind and reason, with the pictures made.
    for (const std::string& line : drawing.no_data()) console().out(line + "\n");
    for (const std::string& line : drawing.failures()) console().say("plot: " + line);
    return read.refused.empty() && !drawing.missing() ? kExitValid : kExitUsage;
}

}  // namespace factorize
