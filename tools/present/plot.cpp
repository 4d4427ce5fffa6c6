#include "present/plot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <set>

#include "host/build_info.hpp"
#include "model/bootstrap.hpp"
#include "analysis/compare.hpp"
#include "record/record_file.hpp"
#include "record/record_view.hpp"
#include "run/files.hpp"
#include "run/interrupts.hpp"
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

int run_plot_script(const std::vector<std::string>& args, std::string& error) {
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
    int status = run_program(argv, Output::kDiscardStandardOutput);
    if (status == -1) error = "cannot run " + python + " " + script;
    return status;
}

namespace {

nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json plot_figures(const std::vector<LoadedRecord>& records, const DrawRequest& request) {
    const std::vector<std::string> labels = distinction_labels(records);
    const bool comparison = request.comparison && records.size() >= 2;
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordView& view = records[i].view;
        const std::string stem = request.numbered ? "r" + std::to_string(i) + "-" + view.stem : view.stem;
        nlohmann::json entry = {{"file", records[i].file}, {"stem", stem}, {"title", view.title},
                                {"label", labels[i]}};
        if (comparison) {
            // The divider's figure, with its interval where it has one.
            entry["low"] = entry["high"] = nullptr;
            if (const std::optional<RateInterval> interval = typical_interval(view.samples)) {
                entry["low"] = interval->low;
                entry["high"] = interval->high;
            }
            entry["rate"] = optional_number(view.divider_rate);
            entry["cycles"] = optional_number(view.divider_cycles);
        }
        entry["model_rate"] = optional_number(view.model_rate);
        nlohmann::json finishes = nlohmann::json::array();
        for (const std::optional<double>& finish : view.predicted_finish_seconds) finishes.push_back(optional_number(finish));
        entry["predicted_finish_seconds"] = finishes;
        list.push_back(entry);
    }
    nlohmann::json figures = {{"records", list}, {"each", request.each}, {"comparison", comparison}};
    if (request.fleet) figures["fleet"] = *request.fleet;
    if (request.plan_range) {
        // Only runs of the plan's range are its measurements.
        nlohmann::json points = nlohmann::json::array();
        for (const LoadedRecord& r : records)
            if (r.view.range.first == request.plan_range->first && r.view.range.last == request.plan_range->last &&
                r.view.team && *r.view.team > 0 && r.view.elapsed_seconds)
                points.push_back({{"team", *r.view.team}, {"elapsed_seconds", *r.view.elapsed_seconds}});
        figures["plan_points"] = points;
    }
    return figures;
}

bool Drawing::missing() const {
    if (!error.empty()) return true;
    for (const Picture& picture : pictures)
        if (picture.made == Picture::Made::kFailed) return true;
    return false;
}

namespace {

// Returns "the time picture of NAME" or "the fleet picture".
std::string picture_name(const Picture& picture, const std::vector<std::string>& names) {
    std::string text = "the " + picture.kind + " picture";
    if (picture.record && *picture.record < names.size()) text += " of " + names[*picture.record];
    return text;
}

}  // namespace

std::vector<std::string> Drawing::failures() const {
    std::vector<std::string> lines;
    for (const Picture& picture : pictures)
        if (picture.made == Picture::Made::kFailed)
            lines.push_back(picture_name(picture, names) + " could not be made: " + picture.why);
    if (!error.empty()) lines.push_back(error);
    return lines;
}

std::vector<std::string> Drawing::no_data() const {
    // One line a kind and reason, the records in their order.
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::vector<std::string>> of;
    for (const Picture& picture : pictures) {
        if (picture.made != Picture::Made::kNoData) continue;
        const std::pair<std::string, std::string> key{picture.kind, picture.why};
        size_t k = std::find(keys.begin(), keys.end(), key) - keys.begin();
        if (k == keys.size()) {
            keys.push_back(key);
            of.emplace_back();
        }
        if (picture.record && *picture.record < names.size()) of[k].push_back(names[*picture.record]);
    }
    std::vector<std::string> lines;
    for (size_t k = 0; k < keys.size(); ++k) {
        std::string line = "no " + keys[k].first + " picture";
        if (!of[k].empty()) {
            line += " of ";
            // A fleet's worth of names is no message: the first few and a count.
            constexpr size_t kMostNamed = 8;
            for (size_t i = 0; i < of[k].size() && i < kMostNamed; ++i) line += (i ? ", " : "") + of[k][i];
            if (of[k].size() > kMostNamed) line += " and " + std::to_string(of[k].size() - kMostNamed) + " more";
        }
        lines.push_back(line + ": " + keys[k].second);
    }
    return lines;
}

std::vector<std::string> Drawing::files() const {
    std::vector<std::string> all;
    for (const Picture& picture : pictures) all.insert(all.end(), picture.files.begin(), picture.files.end());
    return all;
}

namespace {

// Reads the script's outcomes, one JSON line a picture; a line cut short
// by the script's end is left out.
std::vector<Picture> read_outcomes(const std::string& path) {
    std::vector<Picture> pictures;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const nlohmann::json told = nlohmann::json::parse(line, nullptr, false);
        if (!told.is_object() || !told.contains("stem") || !told["stem"].is_string()) continue;
        Picture picture;
        picture.stem = told["stem"].get<std::string>();
        picture.kind = told.value("kind", std::string("?"));
        if (told.contains("record") && told["record"].is_number_unsigned()) picture.record = told["record"].get<size_t>();
        const std::string made = told.value("made", std::string());
        picture.made = made == "drawn" ? Picture::Made::kDrawn
                       : made == "no data" ? Picture::Made::kNoData
                                           : Picture::Made::kFailed;
        picture.why = told.value("why", std::string());
        if (told.contains("files") && told["files"].is_array())
            for (const nlohmann::json& file : told["files"])
                if (file.is_string()) picture.files.push_back(file.get<std::string>());
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// Moves a drawn picture's files from scratch into out, each whole by a
// rename; on a failure the picture is failed and none of its files is left.
void move_into_place(Picture& picture, const std::string& scratch, const std::string& out) {
    std::vector<std::string> placed;
    for (const std::string& name : picture.files) {
        // A name is the script's: only a plain file name is taken.
        const std::string target = out + "/" + name;
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' ||
            rename((scratch + "/" + name).c_str(), target.c_str()) != 0) {
            picture.made = Picture::Made::kFailed;
            picture.why = "cannot put " + name + " in " + out + ": " + std::strerror(errno);
            break;
        }
        placed.push_back(target);
    }
    if (picture.made == Picture::Made::kFailed)
        for (const std::string& path : placed) unlink(path.c_str());
    picture.files = picture.made == Picture::Made::kDrawn ? placed : std::vector<std::string>{};
}

// Runs plot_records.py on figures in a scratch directory inside out, with
// args besides, and puts what it drew in out.
Drawing run_with_figures(const nlohmann::json& figures, const std::string& out, std::vector<std::string> args) {
    Drawing drawing;
    const ScratchDirectory scratch(out);
    if (scratch.path().empty()) {
        drawing.error = "no pictures: " + scratch.error();
        return drawing;
    }
    const std::string figures_path = scratch.path() + "/figures.json";
    const std::string results_path = scratch.path() + "/results.jsonl";
    std::string error = write_whole_file(
        figures_path, figures.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", true);
    if (!error.empty()) {
        drawing.error = "no pictures: cannot write the pictures' figures: " + error;
        return drawing;
    }
    args.insert(args.begin(), {"--out", scratch.path(), "--figures", figures_path, "--results", results_path});
    const int status = run_plot_script(args, error);
    throw_if_interrupted();
    drawing.pictures = read_outcomes(results_path);
    for (Picture& picture : drawing.pictures)
        if (picture.made == Picture::Made::kDrawn) move_into_place(picture, scratch.path(), out);
    bool failed = false;
    for (const Picture& picture : drawing.pictures) failed = failed || picture.made == Picture::Made::kFailed;
    if (status == -1)
        drawing.error = "no pictures: " + error;
    else if (status == kEndedBySignal)
        drawing.error = "the picture script was stopped before it ended; pictures it had not finished are missing";
    else if (status != 0 && !failed)
        drawing.error = "the picture script ended with status " + std::to_string(status) +
                        " (see its message above); pictures it had not finished are missing";
    return drawing;
}

}  // namespace

Drawing draw_records(const std::vector<LoadedRecord>& records, const DrawRequest& request) {
    std::vector<std::string> args;
    if (request.plan) args.insert(args.end(), {"--plan", *request.plan});
    Drawing drawing = run_with_figures(plot_figures(records, request), request.out, args);
    for (const LoadedRecord& record : records) drawing.names.push_back(record.view.stem);
    return drawing;
}

Drawing draw_fleet(const nlohmann::json& fleet, const std::string& out) {
    DrawRequest request;
    request.out = out;
    request.each = false;
    request.comparison = false;
    request.fleet = fleet;
    return draw_records({}, request);
}

}  // namespace factorize
