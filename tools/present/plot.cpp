#include "present/plot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "host/build_info.hpp"
#include "model/bootstrap.hpp"
#include "analysis/compare.hpp"
#include "record/record_file.hpp"
#include "record/labels.hpp"
#include "record/record_view.hpp"
#include "record/series.hpp"
#include "model/statistics.hpp"
#include "account/causes.hpp"
#include "run/files.hpp"
#include "run/interrupts.hpp"
#include "text/console.hpp"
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

using nlohmann::json;

// A team whose members got less than this share of their time with work on
// a CPU, the rest taken by outside causes, is drawn with a second
// prediction, at the CPU it got.
constexpr double kGotLessShare = 0.97;

// Returns each member's cumulative progress line by line, its block and its
// predicted finishes (on the cores the team could use, and at the CPU the
// team got where that was less), and the members in the order they finished.
json progress_of(const LoadedRecord& record, json& why) {
    TimelineSeries t;
    if (std::string not_there = read_timeline(record, t); !not_there.empty()) {
        why = not_there;
        return nullptr;
    }
    const RecordView& view = record.view;
    const double start = t.banner_ms.value_or(0) / 1000;
    // What outside causes took while the members had work: the model
    // already shares cores among members, so only a quota, other processes
    // and the hypervisor stretch its prediction.
    std::optional<double> stretch;
    json got = nullptr;
    if (view.account) {
        const std::map<std::string, double>& seconds = view.account->team_seconds;
        const auto part = [&](double TimeParts::*which) {
            const auto found = seconds.find(time_part(which).name);
            return found == seconds.end() ? 0.0 : found->second;
        };
        const double running = part(&TimeParts::running);
        double taken = 0;
        for (const TimePart& cause : kTimeParts)
            if (cause.outside) taken += part(cause.seconds);
        if (running > 0 && running / (running + taken) < kGotLessShare) {
            stretch = (running + taken) / running;
            got = {{"share", running / (running + taken)}};
        }
    }
    std::map<int64_t, json> members;
    std::map<int64_t, double> done;
    for (size_t i = 0; i < t.arrived_ms.size(); ++i) {
        json& m = members[t.member[i]];
        if (m.is_null()) m = {{"member", t.member[i]}, {"seconds", json::array({start})}, {"tests", json::array({0.0})}};
        done[t.member[i]] += t.tests[i];
        m["seconds"].push_back(t.arrived_ms[i] / 1000);
        m["tests"].push_back(done[t.member[i]]);
    }
    json list = json::array();
    std::vector<std::pair<double, int64_t>> finished;
    for (auto& [member, m] : members) {
        const size_t k = static_cast<size_t>(member);
        const std::optional<double> block = k < t.block_tests.size() ? t.block_tests[k] : std::nullopt;
        m["block"] = number_or_null(block);
        m["predicted_end"] = nullptr;
        m["predicted_end_at_cpu_got"] = nullptr;
        // Plain doubles: GCC 12 takes an optional's copy here for one read
        // before it is set.
        if (block && k < view.predicted_finish_seconds.size() && view.predicted_finish_seconds[k]) {
            const double end = *view.predicted_finish_seconds[k];
            m["predicted_end"] = end;
            if (stretch) m["predicted_end_at_cpu_got"] = start + (end - start) * *stretch;
        }
        finished.emplace_back(m["seconds"].back().get<double>(), member);
        list.push_back(m);
    }
    std::sort(finished.begin(), finished.end());
    json by_finish = json::array();
    for (const auto& [seconds, member] : finished) by_finish.push_back(member);
    return {{"start", start}, {"members", list}, {"by_finish", by_finish}, {"model_rate", number_or_null(view.model_rate)},
            {"got", got}};
}

// Returns the per-number rates by member, their rolling median over 15
// numbers in time order, and the record's median and trend.
json rates_of(const LoadedRecord& record, json& why) {
    RateSeries r;
    if (std::string not_there = read_rates(record, r); !not_there.empty()) {
        why = not_there;
        return nullptr;
    }
    std::map<int64_t, json> members;
    for (size_t i = 0; i < r.ms.size(); ++i) {
        json& m = members[r.member[i]];
        if (m.is_null()) m = {{"member", r.member[i]}, {"seconds", json::array()}, {"rate", json::array()}};
        m["seconds"].push_back(r.ms[i] / 1000);
        m["rate"].push_back(r.rate[i]);
    }
    json list = json::array();
    for (auto& [member, m] : members) list.push_back(m);
    std::vector<size_t> order(r.ms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return r.ms[a] < r.ms[b]; });
    constexpr size_t kHalfWindow = 7;  // a median of 15 numbers
    json seconds = json::array(), smooth = json::array();
    for (size_t i = 0; i < order.size(); ++i) {
        std::vector<double> window;
        for (size_t j = i >= kHalfWindow ? i - kHalfWindow : 0; j < std::min(order.size(), i + kHalfWindow + 1); ++j)
            window.push_back(r.rate[order[j]]);
        seconds.push_back(r.ms[order[i]] / 1000);
        smooth.push_back(*median(window));
    }
    return {{"members", list}, {"smoothed", {{"seconds", seconds}, {"rate", smooth}}},
            {"median", number_or_null(r.median)}, {"trend", number_or_null(r.trend)}};
}

// Returns the time account as bars: each member's parts, then the team's
// mean, with the parts' words and the span.
json account_of(const LoadedRecord& record, json& why) {
    AccountSeries a;
    if (std::string not_there = read_account(record, a); !not_there.empty()) {
        why = not_there;
        return nullptr;
    }
    json parts = json::array();
    for (const TimePart& part : kTimeParts)
        if (part.seconds != &TimeParts::unaccounted) parts.push_back({{"name", part.name}, {"words", part.words}});
    json bars = json::array();
    for (size_t m = 0; m < a.members.size(); ++m)
        bars.push_back({{"member", m}, {"seconds", json(std::vector<double>(a.members[m].begin(), a.members[m].end() - 1))}});
    std::vector<double> team;
    for (size_t k = 0; k + 1 < a.team.size(); ++k) team.push_back(a.team[k] / a.threads);
    bars.push_back({{"member", nullptr}, {"seconds", team}});
    return {{"parts", parts}, {"bars", bars}, {"span", number_or_null(a.span_seconds)}};
}

}  // namespace

nlohmann::json plot_figures(const std::vector<LoadedRecord>& records, const DrawRequest& request) {
    const std::vector<std::string> labels = distinction_labels(records);
    const bool comparison = request.comparison && records.size() >= 2;
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordView& view = records[i].view;
        const std::string stem = request.numbered ? "r" + std::to_string(i) + "-" + view.stem : view.stem;
        json entry = {{"stem", stem}, {"title", view.title}, {"label", labels[i]}};
        if (comparison) {
            // The divider's figure, with its interval where it has one.
            const std::optional<RateInterval> interval = typical_interval(view.samples);
            entry["divider"] = {{"rate", number_or_null(view.divider_rate)},
                                {"low", interval ? json(interval->low) : json(nullptr)},
                                {"high", interval ? json(interval->high) : json(nullptr)},
                                {"cycles", number_or_null(cycles_result(view.divider_cycles))},
                                {"cycles_low", number_or_null(cycles_result(view.divider_cycles) ? std::optional<double>(view.divider_cycles->low) : std::nullopt)},
                                {"cycles_high", number_or_null(cycles_result(view.divider_cycles) ? std::optional<double>(view.divider_cycles->high) : std::nullopt)}};
        }
        if (request.each) {
            json why = nullptr;
            entry["progress"] = progress_of(records[i], why);
            entry["progress_why"] = why;
            why = nullptr;
            entry["rates"] = rates_of(records[i], why);
            entry["rates_why"] = why;
            why = nullptr;
            entry["time"] = account_of(records[i], why);
            entry["time_why"] = why;
        }
        list.push_back(entry);
    }
    nlohmann::json figures = {{"records", list}, {"each", request.each}, {"comparison", comparison}};
    if (request.fleet) figures["fleet"] = *request.fleet;
    if (request.node_history) figures["node_history"] = *request.node_history;
    if (request.plan) {
        json rows = json::array();
        for (const PlanPicture::Row& row : request.plan->rows)
            rows.push_back({{"team", row.team}, {"elapsed", row.elapsed_seconds}, {"efficiency", row.split_efficiency}});
        // Only runs of the plan's range are its measurements.
        json points = json::array();
        for (const LoadedRecord& r : records)
            if (r.view.range.first == request.plan->range.first && r.view.range.last == request.plan->range.last &&
                r.view.team && *r.view.team > 0 && r.view.elapsed_seconds)
                points.push_back({{"team", *r.view.team}, {"elapsed", *r.view.elapsed_seconds}});
        figures["plan"] = {{"cpus", request.plan->cpus}, {"rate", request.plan->rate}, {"rows", rows}, {"points", points}};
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
        figures_path, figures.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", true);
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
    Drawing drawing = run_with_figures(plot_figures(records, request), request.out, {});
    for (const LoadedRecord& record : records) drawing.names.push_back(record.view.stem);
    return drawing;
}

namespace {

// Returns a request that draws into out no record's own pictures and no
// comparison: only what the caller adds.
DrawRequest request_without_records(const std::string& out) {
    DrawRequest request;
    request.out = out;
    request.each = false;
    request.comparison = false;
    return request;
}

}  // namespace

Drawing draw_fleet(const nlohmann::json& fleet, const std::string& out) {
    DrawRequest request = request_without_records(out);
    request.fleet = fleet;
    return draw_records({}, request);
}

Drawing draw_node_history(const nlohmann::json& history, const std::string& out) {
    DrawRequest request = request_without_records(out);
    request.node_history = history;
    return draw_records({}, request);
}

void draw_written_record(const std::string& record_path, const nlohmann::json& record) {
    std::string out_dir = std::filesystem::path(record_path).parent_path().string();
    if (out_dir.empty()) out_dir = ".";
    // The record in hand is the one written: its view, not a reading back.
    const LoadedRecord written{record_path, record, view_of(record_path, record)};
    DrawRequest request;
    request.out = out_dir;
    const Drawing drawing = draw_records({written}, request);
    for (const std::string& file : drawing.files()) console().say("picture: " + file);
    for (const std::string& line : drawing.no_data()) console().say(line);
    const std::vector<std::string> failures = drawing.failures();
    for (size_t i = 0; i < failures.size(); ++i)
        console().say(failures[i] + (i + 1 < failures.size() ? "" : "; then run: factorize_check plot " + record_path +
                                                                      " --out " + out_dir));
}

}  // namespace factorize
