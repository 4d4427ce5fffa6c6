// Pictures of records, drawn by plot_records.py with matplotlib, through a
// Python interpreter that has the library: python3 on PATH may be another
// interpreter than the system's, which Debian's python3-matplotlib serves.
#pragma once

#include <string>
#include <vector>

namespace factorize {

// Returns a Python interpreter that can import matplotlib, or "".
// FACTORIZE_PYTHON, when set, is the only one tried.
std::string find_plotting_python();

// Returns the path of plot_records.py: the one installed with this program,
// else the source tree's; "" when neither is there.
std::string plot_script();

// Runs plot_records.py with args; returns its exit status, or -1 with error
// set when it cannot run. Its standard output goes to standard error when
// stdout_to_stderr.
int run_plot_script(const std::vector<std::string>& args, bool stdout_to_stderr, std::string& error);

}  // namespace factorize
