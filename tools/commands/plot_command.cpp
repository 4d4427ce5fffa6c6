// `factorize_check plot [RECORD...]`: draws run records, and with --plan the
// plan of their range and machine, as pictures in --out (record/plot.hpp).
// Pictures and plan.json of the same names are replaced: drawing into a
// directory is asking for them.
#include <filesystem>
#include <set>

#include "commands/commands.hpp"
#include "host/calibrate.hpp"
#include "host/probe.hpp"
#include "host/topology.hpp"
#include "model/plan.hpp"
#include "model/statistics.hpp"
#include "record/plot.hpp"
#include "record/record_file.hpp"
#include "run/files.hpp"
#include "text/console.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// Teams and CPUs beyond this are not a plan anyone can draw.
constexpr uint64_t kMostPlotted = 4096;

// Writes OUT/plan.json for the records' range and machine at their median
// per-core rate, unless told otherwise; returns its path, or "" after
// saying why it could not.
std::string write_plan(const PlotOptions& options, const std::vector<LoadedRecord>& records) {
    Range range = kBenchmarkRange;
    std::vector<double> rates;
    std::set<uint64_t> teams;
    std::optional<uint64_t> cpus = options.cpus;
    bool range_taken = false;
    for (const LoadedRecord& record : records) {
        if (!range_taken) {
            range = record.range();
            range_taken = true;
        }
        const std::optional<double> rate = number_at(record.document, {"timeline", "per_core_rate", "median"});
        if (rate && *rate > 0) rates.push_back(*rate);
        if (auto team = count_at(record.document, {"result", "team"}, 1, kMostPlotted)) teams.insert(*team);
        // The records' machine: its cores (logical CPUs in records made before the topology was kept).
        if (!cpus) cpus = count_at(record.document, {"host", "cores"}, 1, kMostPlotted);
        if (!cpus) cpus = count_at(record.document, {"host", "logical_cpus"}, 1, kMostPlotted);
    }
    if (range.last - range.first >= kMaxRangeCount) {
        console().say("plot: the records' range is too large to plan");
        return "";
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
        return "";
    }
    return path;
}

}  // namespace

int run_plot(const PlotOptions& options) {
    std::error_code fs_error;
    if (!std::filesystem::is_directory(options.out, fs_error)) {
        console().say("plot: " + options.out + " is not a directory");
        return kExitUsage;
    }
    // Read once for the plan and the intervals; plot_records.py says why a
    // file is not a record it can draw.
    const std::vector<LoadedRecord> records = read_records(options.records, true).records;
    std::vector<std::string> args = {"--out", options.out};
    if (options.plan) {
        const std::string plan_path = write_plan(options, records);
        if (plan_path.empty()) return kExitUsage;
        args.push_back("--plan");
        args.push_back(plan_path);
    }
    if (options.records.size() >= 2) {
        std::string error;
        const std::string intervals = write_comparison_intervals(records, options.out, error);
        if (!error.empty()) console().say("plot: " + error + "; the comparison has no intervals");
        if (!intervals.empty()) {
            args.push_back("--intervals");
            args.push_back(intervals);
        }
    }
    args.insert(args.end(), options.records.begin(), options.records.end());
    std::string error;
    const int status = run_plot_script(args, Output::kInherit, error);
    if (status < 0) {
        console().say("plot: " + error);
        return kExitUsage;
    }
    return status == 0 ? kExitValid : kExitUsage;
}

}  // namespace factorize
