/*
 * Draws pictures of records by running plot_records.py under a Python interpreter that can import
 * matplotlib. Every figure the pictures need is worked out here as JSON, so the script only draws.
 * draw_records and draw_fleet both pass through run_with_figures. It writes the figures to a
 * temporary file and calls run_plot_script, which looks up the interpreter and the script again on
 * each call. Any failure before the script starts returns -1 and leaves a message in error.
 */
#include "record/plot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    // An empty FACTORIZE_PYTHON is treated as unset.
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
        // The tried set skips a path seen before, so a python3 on PATH that resolves to
        // /usr/bin/python3 is not probed twice; paths that are not executable are skipped.
        if (!tried.insert(python).second || access(python.c_str(), X_OK) != 0) continue;
        // An interpreter qualifies only when "import matplotlib" exits with 0; its output is
        // discarded.
        if (run_program({python, "-c", "import matplotlib"}, Output::kDiscard) == 0) return python;
    }
    return "";
}

// The first readable candidate wins; the build-time path is a candidate only when
// FACTORIZE_PLOT_SCRIPT was defined at compile time.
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
    // The interpreter comes first, then the script, then the caller's arguments.
    std::vector<std::string> argv = {python, script};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = run_program(argv, output);
    // Only a negative status counts as failing to start. A script that runs and fails returns its
    // own status and leaves error untouched.
    if (status < 0) error = "cannot run " + python + " " + script;
    return status;
}

namespace {

// An absent value becomes JSON null, so the script always finds the key.
nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json plot_figures(const std::vector<LoadedRecord>& records, const DrawRequest& request) {
    // Labels are worked out over this set of records, so they show only the differences within it.
    const std::vector<std::string> labels = distinction_labels(records);
    // A comparison needs at least two records, whatever the request asks.
    const bool comparison = request.comparison && records.size() >= 2;
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordView& view = records[i].view;
        nlohmann::json entry = {{"file", records[i].file}, {"stem", view.stem}, {"title", view.title},
                                {"label", labels[i]}};
        if (comparison) {
            // The mean of the numbers with its interval; else the run's
            // sustained per-core rate, which has none.
            std::optional<double> rate = view.per_core_rate;
            // low and high start as null, so every entry has them even when there is no interval.
            entry["low"] = entry["high"] = nullptr;
            if (const std::optional<RateInterval> interval = typical_interval(view.samples)) {
                rate = interval->rate;
                entry["low"] = interval->low;
                entry["high"] = interval->high;
            }
            entry["rate"] = optional_number(rate);
            // Cycles per test are the clock over the rate: 3.0e9 Hz at 1.5e7 tests per second
            // gives 200. This is left null unless both are known and the rate is positive, which
            // avoids dividing by zero.
            entry["cycles"] = rate && view.clock_hz && *rate > 0 ? nlohmann::json(*view.clock_hz / *rate)
                                                                 : nlohmann::json(nullptr);
        }
        entry["model_rate"] = optional_number(view.model_rate);
        nlohmann::json finishes = nlohmann::json::array();
        // One value per member, null where that member has no prediction.
        for (const std::optional<double>& finish : view.predicted_finish_seconds) finishes.push_back(optional_number(finish));
        entry["predicted_finish_seconds"] = finishes;
        list.push_back(entry);
    }
    nlohmann::json figures = {{"records", list}, {"each", request.each}, {"comparison", comparison}};
    if (request.plan_range) {
        // Only runs of the plan's range are its measurements.
        nlohmann::json points = nlohmann::json::array();
        // A record is a plan point only when its range matches the plan's range exactly, its team
        // is positive and its elapsed time is known.
        for (const LoadedRecord& r : records)
            if (r.view.range.first == request.plan_range->first && r.view.range.last == request.plan_range->last &&
                r.view.team && *r.view.team > 0 && r.view.elapsed_seconds)
                points.push_back({{"team", *r.view.team}, {"elapsed_seconds", *r.view.elapsed_seconds}});
        figures["plan_points"] = points;
    }
    return figures;
}

namespace {

// Runs plot_records.py on figures, written to a temporary file in out that
// is removed afterwards, with args besides.
int run_with_figures(const nlohmann::json& figures, const std::string& out, std::vector<std::string> args,
                     Output output, std::string& error) {
    // mkstemp replaces the XXXXXX in place and creates a unique file in out; the leading dot keeps
    // it apart from the pictures.
    std::string figures_path = out + "/.plot-figures-XXXXXX";
    const int fd = mkstemp(figures_path.data());
    if (fd < 0) {
        error = "cannot write the pictures' figures in " + out + ": " + std::strerror(errno);
        return -1;
    }
    // Only the unique name is needed; write_whole_file reopens the file with replace set, because
    // it already exists.
    close(fd);
    // Written with an indent of 1; invalid UTF-8 is replaced instead of making dump throw.
    error = write_whole_file(figures_path, figures.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", true);
    if (!error.empty()) {
        unlink(figures_path.c_str());
        return -1;
    }
    // --out and --figures come before the caller's own arguments.
    args.insert(args.begin(), {"--out", out, "--figures", figures_path});
    const int status = run_plot_script(args, output, error);
    // The figures file is removed whether the script succeeded or not.
    unlink(figures_path.c_str());
    return status;
}

}  // namespace

int draw_records(const std::vector<LoadedRecord>& records, const DrawRequest& request, Output output,
                 std::string& error) {
    std::vector<std::string> args;
    // The prefix and the plan are passed only when they were given.
    if (!request.prefix.empty()) args.insert(args.end(), {"--prefix", request.prefix});
    if (request.plan) args.insert(args.end(), {"--plan", *request.plan});
    return run_with_figures(plot_figures(records, request), request.out, args, output, error);
}

int draw_fleet(const nlohmann::json& fleet, const std::string& out, Output output, std::string& error) {
    // A fleet picture has no records, so each and comparison are false and the table travels under
    // "fleet".
    const nlohmann::json figures = {
        {"records", nlohmann::json::array()}, {"each", false}, {"comparison", false}, {"fleet", fleet}};
    return run_with_figures(figures, out, {}, output, error);
}

}  // namespace factorize
