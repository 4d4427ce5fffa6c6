// Pictures of records, drawn by plot_records.py with matplotlib, through a
// Python interpreter that has the library: python3 on PATH may be another
// interpreter than the system's, which Debian's python3-matplotlib serves.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/range.hpp"

#include "record/record_file.hpp"
#include "run/process.hpp"

namespace factorize {

// Returns a Python interpreter that can import matplotlib, or "".
// FACTORIZE_PYTHON, when set, is the only one tried.
std::string find_plotting_python();

// Returns the path of plot_records.py: the one installed with this program,
// else the source tree's; "" when neither is there.
std::string plot_script();

// Runs plot_records.py with args; returns its exit status, or -1 with error
// set when it cannot run. output says where its standard output (the
// pictures' paths) goes; its messages go to standard error.
int run_plot_script(const std::vector<std::string>& args, Output output, std::string& error);

// What to draw of records, besides each record's own pictures.
struct DrawRequest {
    std::string out;                    // the directory that receives the pictures
    std::string prefix;                 // put before each picture's name
    bool each = true;                   // each record's progress, rate and time
    bool comparison = true;             // the records side by side, when there are two or more
    std::optional<std::string> plan;    // a plan.json to draw, with the records of its range as points
    std::optional<Range> plan_range;    // that plan's range
};

// Returns all that plot_records.py draws of the records, worked out here so
// that the script only draws: each record's file, stem, title, label (what
// differs between the records), typical per-core rate with its 95 %
// interval (or its sustained per-core rate without one), cycles at that
// rate, the cost model's rate and each member's predicted finish; and the
// plan's measured points.
nlohmann::json plot_figures(const std::vector<LoadedRecord>& records, const DrawRequest& request);

// Draws records as request says through plot_records.py, handing it their
// figures in a temporary file in request.out that is removed afterwards.
// Returns the script's exit status, or -1 with error set.
int draw_records(const std::vector<LoadedRecord>& records, const DrawRequest& request, Output output,
                 std::string& error);

// Draws a fleet's table as OUT/fleet.svg and .png through plot_records.py:
// each group's nodes as points against the group's median, the flagged
// marked and named. Returns the script's exit status, or -1 with error set.
int draw_fleet(const nlohmann::json& fleet, const std::string& out, Output output, std::string& error);

}  // namespace factorize
