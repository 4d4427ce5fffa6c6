// Pictures of records, drawn by plot_records.py with matplotlib, through a
// Python interpreter that has the library: python3 on PATH may be another
// interpreter than the system's, which Debian's python3-matplotlib serves.
#pragma once

#include <cstdint>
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

// Runs plot_records.py with args; returns its exit status, -1 with error
// set when it cannot run, or kEndedBySignal when it was killed. It tells
// its pictures in a file, not on standard output; its messages go to
// standard error.
int run_plot_script(const std::vector<std::string>& args, std::string& error);

// A plan to draw: its predicted elapsed time and split efficiency by team
// size, for a range on so many CPUs at a per-core rate.
struct PlanPicture {
    struct Row {
        uint64_t team = 0;
        double elapsed_seconds = 0, split_efficiency = 0;
    };
    Range range;
    uint64_t cpus = 0;
    double rate = 0;
    std::vector<Row> rows;
};

// What to draw of records, besides each record's own pictures.
struct DrawRequest {
    std::string out;                    // the directory that receives the pictures
    bool numbered = false;              // name each record's pictures rN-STEM-..., for records of one stem
    bool each = true;                   // each record's progress, rate and time
    bool comparison = true;             // the records side by side, when there are two or more
    std::optional<PlanPicture> plan;    // a plan to draw, with the records of its range as points
    std::optional<nlohmann::json> fleet;  // a fleet's table (render_fleet_json) to draw as fleet
    std::optional<nlohmann::json> node_history;  // one node's history (render_history_json) to draw
};

// What became of one picture asked for.
struct Picture {
    enum class Made { kDrawn, kNoData, kFailed };
    std::string stem;                // its files' name, without .svg or .png
    std::string kind;                // progress, rate, time, comparison, fleet, history, node history or plan
    std::optional<size_t> record;    // the record a record's own picture is of
    Made made = Made::kFailed;
    std::string why;                 // why there is no picture: no data for it, or the fault
    std::vector<std::string> files;  // drawn: its files in the output directory
};

// What a drawing gave: every picture the script got to, and why it stopped
// short when it did.
struct Drawing {
    std::string error;                // why the script could not run or did not end well; "" when it did
    std::vector<Picture> pictures;    // in the order they were made
    std::vector<std::string> names;   // the records' names, for the messages

    // Says whether a picture asked for is missing for a fault (no space, a
    // write error, the script missing or stopped); no data is no fault.
    bool missing() const;
    // Returns a line a failed picture, and the script's error.
    std::vector<std::string> failures() const;
    // Returns a line for each kind of picture that some records have no
    // data for and each reason: "no time picture of a, b: the record has
    // no time account".
    std::vector<std::string> no_data() const;
    // Returns the drawn pictures' files.
    std::vector<std::string> files() const;
};

// Returns all that plot_records.py draws, worked out here so that the
// script opens no record and only draws: each record's stem, title and label
// (what differs between the records); its progress line by line with each
// member's predicted finish (and at the CPU the team got, where it got
// less than it could use), its per-number rates with their rolling median,
// its time account as bars, or why it has none of these; the divider's
// figure with its interval and cycles for the comparison; the fleet; the
// plan's rows with the records of its range as measured points.
nlohmann::json plot_figures(const std::vector<LoadedRecord>& records, const DrawRequest& request);

// Draws records as request says through plot_records.py. The script works
// in a hidden scratch directory in request.out, which goes when the drawing
// ends, however it ends; each picture is renamed into request.out once both
// its files are whole, so that a picture is there whole or not at all.
Drawing draw_records(const std::vector<LoadedRecord>& records, const DrawRequest& request);

// Draws a fleet's table as OUT/fleet.svg and .png, as draw_records does:
// each group's nodes as points against the group's median, the flagged
// marked and named.
Drawing draw_fleet(const nlohmann::json& fleet, const std::string& out);

// Draws one node's history as OUT/node-history.svg and .png: each date's
// divider with its 95 % interval, and the change of the latest against
// the base date.
Drawing draw_node_history(const nlohmann::json& history, const std::string& out);

// Draws the record written at record_path beside it where matplotlib is
// installed, else says the command that would.
void draw_written_record(const std::string& record_path, const nlohmann::json& record);

}  // namespace factorize
