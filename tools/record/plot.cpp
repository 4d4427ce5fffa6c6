#include "record/plot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "host/build_info.hpp"
#include "model/bootstrap.hpp"
#include "record/compare.hpp"
#include "record/record_file.hpp"
#include "record/record_view.hpp"
#include "run/files.hpp"
#include "text/json_path.hpp"
#include "run/process.hpp"

namespace factorize {

std::string find_plotting_python() {
    std::vector<std::string> candidates;
    if (const char* chosen = getenv("FACTORIZE_PYTHON"); chosen && *chosen) {
        candidates.push_back(chosen);  // the user's choice, and only it
    } else {
        // Debian's python3-matplotlib belongs to the system's interpreter,
        // which need not be the python3 found first on PATH.
        candidates.push_back("/usr/bin/python3");
        candidates.push_back(resolve_command("python3"));
    }
    std::set<std::string> tried;
    for (const std::string& python : candidates) {
        if (!tried.insert(python).second || access(python.c_str(), X_OK) != 0) continue;
        if (run_program({python, "-c", "import matplotlib"}, Output::kDiscard) == 0) return python;
    }
    return "";
}

std::string plot_script() {
    std::vector<std::string> candidates;
    // The script installed with this program first: a source tree that
    // happens to be on the machine may be of another version.
    if (const std::string share = installed_share_dir(); !share.empty()) candidates.push_back(share + "/plot_records.py");
#ifdef FACTORIZE_PLOT_SCRIPT
    candidates.push_back(FACTORIZE_PLOT_SCRIPT);
#endif
    for (const std::string& path : candidates)
        if (access(path.c_str(), R_OK) == 0) return path;
    return "";
}

int run_plot_script(const std::vector<std::string>& args, Output output, std::string& error) {
    const std::string python = find_plotting_python();
    if (python.empty()) {
        error = "no Python with matplotlib was found (Debian: apt-get install python3-matplotlib; or set "
                "FACTORIZE_PYTHON to an interpreter that has it)";
        return -1;
    }
    const std::string script = plot_script();
    if (script.empty()) {
        error = "the plotting script plot_records.py was not found";
        return -1;
    }
    std::vector<std::string> argv = {python, script};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = run_program(argv, output);
    if (status < 0) error = "cannot run " + python + " " + script;
    return status;
}

std::string write_comparison_intervals(const std::vector<LoadedRecord>& records, const std::string& dir,
                                       std::string& error) {
    const std::vector<std::string> labels = distinction_labels(records);
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const LoadedRecord& record = records[i];
        nlohmann::json entry = {{"file", record.file}, {"label", labels[i]}};
        // The mean of the numbers with its interval; else the run's
        // sustained per-core rate, which has none.
        std::optional<double> rate;
        if (const std::optional<RateInterval> interval = typical_interval(samples_of(record.document))) {
            rate = interval->rate;
            entry["low"] = interval->low;
            entry["high"] = interval->high;
        } else {
            rate = per_core_rate_of(record.document);
            entry["low"] = entry["high"] = nullptr;
        }
        entry["rate"] = rate ? nlohmann::json(*rate) : nlohmann::json(nullptr);
        const std::optional<double> hz = number_at(record.document, {"clock", "estimate_hz"});
        entry["cycles"] = rate && hz && *rate > 0 ? nlohmann::json(*hz / *rate) : nlohmann::json(nullptr);
        list.push_back(entry);
    }
    if (list.empty()) return "";
    const std::string path = dir + "/comparison-intervals.json";
    error = write_whole_file(path, nlohmann::json{{"records", list}}.dump(1) + "\n", true);
    return error.empty() ? path : "";
}

}  // namespace factorize
