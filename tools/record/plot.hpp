// Pictures of records, drawn by plot_records.py with matplotlib, through a
// Python interpreter that has the library: python3 on PATH may be another
// interpreter than the system's, which Debian's python3-matplotlib serves.
#pragma once

#include <string>
#include <vector>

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

// Writes DIR/comparison-intervals.json, all that the comparison picture
// draws of each record: its label (what differs between the records), its
// typical per-core rate (the mean of its numbers) with its 95 % interval,
// or its sustained per-core rate without one, and the cycles at that rate.
// Returns its path, or "" when there is no record or (with error set) it
// cannot be written.
std::string write_comparison_intervals(const std::vector<LoadedRecord>& records, const std::string& dir,
                                       std::string& error);

}  // namespace factorize
