// `factorize_check fleet RECORD|DIR...`: reads many nodes' records (a
// results directory of a submitted fleet), keeps of each only what the fleet
// needs, and prints each node against its peers (analysis/fleet.hpp).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <set>

#include "commands/commands.hpp"
#include "host/probe.hpp"
#include "host/slurm.hpp"
#include "analysis/drain.hpp"
#include "present/junit.hpp"
#include "present/render.hpp"
#include "analysis/fleet.hpp"
#include "present/plot.hpp"
#include "present/prometheus.hpp"
#include "record/record_file.hpp"
#include "store/view_store.hpp"
#include "run/files.hpp"
#include "run/process.hpp"
#include "text/console.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// What names the nodes: the setting that makes a record carry its node.
constexpr char kNamingSettings[] =
    "FACTORIZE_HOSTNAME=1 (watch --hostname, screen --hostname) names them, FACTORIZE_NODE_KEY gives them stable "
    "pseudonyms";

// Returns the names pseudonymous nodes go by where the site's key
// (FACTORIZE_NODE_KEY) is given to fleet too: each Slurm node's pseudonym is
// worked out under it and matched. The records themselves stay as they are.
std::map<std::string, std::string> names_by_key(const std::vector<std::string>& nodes) {
    std::map<std::string, std::string> named_as;  // pseudonym -> node
    const char* key = getenv("FACTORIZE_NODE_KEY");
    if (!key || !*key) return named_as;
    std::string error;
    const std::optional<std::vector<SlurmNode>> slurm = read_slurm_nodes(error);
    if (!slurm) {
        console().say("fleet: FACTORIZE_NODE_KEY is set, but Slurm's nodes cannot be read to name the pseudonyms (" +
                      error + "): the rows keep them");
        return named_as;
    }
    std::map<std::string, std::string> names;  // pseudonym -> node
    for (const SlurmNode& node : *slurm) names[node_pseudonym(key, node.name)] = node.name;
    std::set<std::string> named, unknown;
    for (const std::string& node : nodes) {
        if (const auto found = names.find(node); found != names.end()) {
            named_as[node] = found->second;
            named.insert(found->second);
        } else if (node.rfind("node-", 0) == 0) {
            unknown.insert(node);
        }
    }
    console().say("fleet: " + plural(named.size(), "node", "nodes") +
                  " named from their pseudonyms by the site's key (FACTORIZE_NODE_KEY) and Slurm's nodes" +
                  (unknown.empty() ? "" : "; " + plural(unknown.size(), "pseudonym", "pseudonyms") +
                                              " match no node of this Slurm under that key"));
    return named_as;
}

// Says that records name no node, so that their rows go by their files'
// names; returns false where --drain or --resume needs every node's name.
bool say_unnamed(size_t unnamed, const FleetOptions& options) {
    if (!unnamed) return true;
    const std::string said = plural(unnamed, "record names", "records name") + " no node, so " +
                             (unnamed == 1 ? "its row goes" : "their rows go") + " by the file's name: " +
                             kNamingSettings;
    if (options.drain || options.resume) {
        console().say("fleet: --drain and --resume need the nodes' names: " + said);
        return false;
    }
    console().say("fleet: " + said);
    return true;
}

// Where the user's own cache is: a store of views that cannot be kept
// beside its records is kept there, on local disk.
std::string cache_root() {
    if (const char* cache = getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
    if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.cache";
    std::error_code error;
    return std::filesystem::temp_directory_path(error).string();
}

// How a reading of the fleet's records ended.
enum class Read { kDone, kUsage, kWithoutStore };

// What is done with each node's runs as they are read, in the fleet's
// order of nodes: the fleet works out their figures, a history keeps one
// node's. The runs are the sink's to keep or let go.
using NodeSink = std::function<void(const std::string& name, std::vector<FleetRun>& runs)>;

// The runs whose nodes are worked out at once: theirs and the next batch's
// are all the runs in memory together.
constexpr size_t kRunsAtOnce = 4096;

// Works out the fleet's nodes as they are read, a batch at a time on every
// CPU, each batch while the next is read; keeps their figures and lets
// their runs go.
class FleetWorker {
public:
    explicit FleetWorker(std::string since) : since_(std::move(since)) {}
    ~FleetWorker() {
        if (worked_.valid()) worked_.wait();
    }

    void add(const std::string& name, std::vector<FleetRun>& runs) {
        batch_runs_ += runs.size();
        batch_.emplace_back(name, std::move(runs));
        if (batch_runs_ >= kRunsAtOnce) hand_over();
    }

    // Returns every node's figures, in the order they were added.
    std::vector<FleetNodeFigures> finish() {
        hand_over();
        keep();
        return std::move(nodes_);
    }

private:
    using Batch = std::vector<std::pair<std::string, std::vector<FleetRun>>>;

    void keep() {
        if (!worked_.valid()) return;
        for (FleetNodeFigures& node : worked_.get()) nodes_.push_back(std::move(node));
    }

    void hand_over() {
        keep();
        working_ = std::move(batch_);
        batch_.clear();
        batch_runs_ = 0;
        worked_ = std::async(std::launch::async, [this] {
            std::vector<std::vector<const FleetRun*>> pointers(working_.size());
            std::vector<std::pair<std::string, const std::vector<const FleetRun*>*>> nodes;
            for (size_t i = 0; i < working_.size(); ++i) {
                for (const FleetRun& run : working_[i].second) pointers[i].push_back(&run);
                nodes.emplace_back(working_[i].first, &pointers[i]);
            }
            return fleet_nodes_figures(nodes, since_);
        });
    }

    std::string since_;
    Batch batch_, working_;
    size_t batch_runs_ = 0;
    std::future<std::vector<FleetNodeFigures>> worked_;
    std::vector<FleetNodeFigures> nodes_;
};

// Reads the fleet through its store of views: what is new is read into it,
// and the nodes' runs (only's alone, where named) are taken from it in turn.
Read read_through_store(const FleetOptions& options, const std::string& path, const std::string& only,
                        const NodeSink& sink, bool& screens) {
    std::string why;
    const std::unique_ptr<ViewStore> store = ViewStore::open(path, why);
    if (!store) {
        console().say("fleet: the store of views cannot be used, " + why + ": every record read instead");
        return Read::kWithoutStore;
    }
    const std::vector<ListedName> listed = list_record_files(options.files);
    const std::optional<StoreUpdate> update = store->update(listed, options.group_by, options.include_invalid, why);
    if (!update) {
        console().say("fleet: the store of views cannot be brought up to date, " + why + ": every record read instead");
        return Read::kWithoutStore;
    }
    for (const std::string& message : update->skipped) console().say("fleet: " + message);
    for (const std::string& message : update->refused) console().say("fleet: " + message);
    if (!update->refused.empty()) return Read::kUsage;
    size_t unnamed = 0;
    const std::vector<std::string> nodes = store->nodes(unnamed);
    if (nodes.empty() && !unnamed) {
        console().say("fleet: no record among " + plural(options.files.size(), "name", "names"));
        return Read::kUsage;
    }
    if (const std::string mismatch = store->check_comparable(); !mismatch.empty()) {
        console().say("fleet: " + mismatch);
        return Read::kUsage;
    }
    if (update->read || update->dropped)
        console().say("fleet: " + plural(update->read, "record", "records") + " read into the store of views at " +
                      path +
                      (update->dropped ? ", " + plural(update->dropped, "view", "views") + " of records gone dropped"
                                       : "") +
                      "; " + std::to_string(update->listed - update->read) + " taken from it as kept");
    const std::map<std::string, std::string> named_as = names_by_key(nodes);
    if (!say_unnamed(unnamed, options)) return Read::kUsage;
    screens = store->screens();
    store->for_each_node(named_as, options.window, only, [&](const std::string& name, std::vector<StoredRun>& runs) {
        // Only the samples a figure resamples are loaded: a node's history
        // over a year needs its latest and its base date's, the other
        // dates' means are their figures. A history alone resamples all.
        std::vector<StoredRun*> wanted;
        if (only.empty()) {
            std::vector<FleetRun> dated(runs.size());
            std::vector<const FleetRun*> pointers;
            for (size_t i = 0; i < runs.size(); ++i) {
                dated[i].view.end_unix_seconds = runs[i].view.end_unix_seconds;
                pointers.push_back(&dated[i]);
            }
            for (size_t i : runs_resampled(pointers, options.since)) wanted.push_back(&runs[i]);
        } else {
            for (StoredRun& run : runs) wanted.push_back(&run);
        }
        store->load_samples(wanted);
        std::vector<FleetRun> fleet_runs;
        fleet_runs.reserve(runs.size());
        for (StoredRun& run : runs) fleet_runs.push_back({std::move(run.file), std::move(run.group), std::move(run.view)});
        sink(name, fleet_runs);
    });
    return Read::kDone;
}

// Reads every record of the fleet, keeping of each what the fleet needs,
// and hands each node's runs (only's alone, where named) to the sink.
Read read_every_record(const FleetOptions& options, const std::string& only, const NodeSink& sink, bool& screens) {
    std::vector<FleetRun> runs;
    // A whole run's document is megabytes in memory: each is let go as soon
    // as its view and its group are taken.
    const std::optional<std::vector<LoadedRecord>> read = read_comparable_records(
        options.files, options.include_invalid, [](const std::string& m) { console().say("fleet: " + m); },
        [&](LoadedRecord& record) {
            runs.push_back({record.file, group_value(record.document, options.group_by), record.view});
            record.document = nullptr;
        },
        Reading::kViewsOnly);
    if (!read) return Read::kUsage;
    std::set<std::string> nodes;
    for (const FleetRun& run : runs)
        if (run.view.node) nodes.insert(*run.view.node);
    const std::map<std::string, std::string> named_as = names_by_key({nodes.begin(), nodes.end()});
    for (FleetRun& run : runs)
        if (run.view.node)
            if (const auto found = named_as.find(*run.view.node); found != named_as.end()) run.view.node = found->second;
    const size_t unnamed =
        static_cast<size_t>(std::count_if(runs.begin(), runs.end(), [](const FleetRun& run) { return !run.view.node; }));
    if (!say_unnamed(unnamed, options)) return Read::kUsage;
    screens = !runs.empty() && runs.front().view.screen;
    if (options.window.bounded())
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [&](const FleetRun& run) { return !options.window.holds(run.view.end_unix_seconds); }),
                   runs.end());
    for (const auto& [name, indices] : runs_by_node(runs)) {
        if (!only.empty() && name != only) continue;
        std::vector<FleetRun> node_runs;
        for (size_t i : indices) node_runs.push_back(std::move(runs[i]));
        sink(name, node_runs);
    }
    return Read::kDone;
}

// Reads the fleet's records, through the store of views unless --no-store
// (or the store cannot be used), and hands each node's runs to the sink.
Read read_fleet(const FleetOptions& options, const std::string& only, const NodeSink& sink, bool& screens) {
    Read read = Read::kWithoutStore;
    if (!options.no_store) {
        const StorePlace place = store_place(options.files, options.store, cache_root());
        if (!place.note.empty()) console().say("fleet: " + place.note);
        if (!place.path.empty()) read = read_through_store(options, place.path, only, sink, screens);
    }
    if (read == Read::kWithoutStore) read = read_every_record(options, only, sink, screens);
    return read;
}

// Returns what is said where no record lies within the dates asked for.
std::string nothing_between(const DateWindow& window) {
    return "no record ended between " + (window.from.empty() ? "the first" : window.from) + " and " +
           (window.to.empty() ? "the last" : window.to);
}

// Says the files a drawing made, and what it could not draw and why.
// Returns answer, or kExitUsage where a picture asked for is missing.
int say_drawing(const Drawing& drawing, int answer) {
    for (const std::string& file : drawing.files()) console().say("fleet: " + file);
    for (const std::string& line : drawing.no_data()) console().say("fleet: " + line);
    for (const std::string& line : drawing.failures()) console().say("fleet: " + line);
    return drawing.missing() ? kExitUsage : answer;
}

// Prints one node's history (--node): each date's divider with its
// interval; with --out, draws it too.
int run_node_history(const FleetOptions& options) {
    const std::vector<std::string> forms = format_names(history_renderers());
    if (std::find(forms.begin(), forms.end(), options.format) == forms.end() || options.drain || options.resume) {
        console().say("fleet: --node shows one node's history as text, markdown, csv or json, and its picture with "
                      "--out; no drain or resume");
        return kExitUsage;
    }
    std::optional<NodeHistory> history;
    bool screens = false;
    const Read read = read_fleet(options, options.node, [&](const std::string& name, std::vector<FleetRun>& runs) {
        std::vector<const FleetRun*> pointers;
        for (const FleetRun& run : runs) pointers.push_back(&run);
        history = node_history_of(name, pointers, options.since);
    }, screens);
    if (read == Read::kUsage) return kExitUsage;
    if (!history) {
        console().say("fleet: no records of node " + options.node +
                      (options.window.bounded() ? ": " + nothing_between(options.window) : ""));
        return kExitUsage;
    }
    console().out(rendered(history_renderers(), options.format, *history, {}));
    if (options.out.empty()) return kExitValid;
    return say_drawing(draw_node_history(render_history_json(*history), options.out), kExitValid);
}

// Returns why drains beyond the cap point at a cause shared by the nodes.
std::string too_many_drains(size_t drains, size_t most) {
    return plural(drains, "node", "nodes") + " to drain, more than --max-drain " + std::to_string(most) +
           " allows: so many slow at once points at a cause they share (a BIOS or microcode roll-out, cooling, a "
           "bad build, a group of unlike nodes) rather than at as many faults of their own; look at what they have "
           "in common, or raise --max-drain";
}

// Prints, or with --apply runs, scontrol's drains of the flagged nodes and
// resumes of this tool's drains now in line; says each node left alone and
// why. Beyond --max-drain drains, --apply drains none (the resumes still
// run). Returns the exit status: 0 when all went, kExitTooManyDrains when
// the drains were held back, kExitUsage when Slurm could not be read or a
// call failed.
int act_on_slurm(const FleetTable& table, const FleetOptions& options) {
    std::string error;
    const std::optional<std::vector<SlurmNode>> nodes = read_slurm_nodes(error);
    if (!nodes) {
        console().say("fleet: " + error);
        return kExitUsage;
    }
    SlurmActions actions;
    if (options.drain) actions = drains(table, *nodes);
    const size_t drain_count = actions.commands.size();
    const bool held_back = drain_count > options.max_drain;
    if (held_back) {
        console().say("fleet: " + too_many_drains(drain_count, options.max_drain) +
                      (options.apply ? ". None drained." : ". Printed all the same; --apply would drain none."));
        if (options.apply) actions.commands.clear();
    }
    if (options.resume) {
        SlurmActions back = resumes(table, *nodes);
        actions.commands.insert(actions.commands.end(), back.commands.begin(), back.commands.end());
        actions.left.insert(actions.left.end(), back.left.begin(), back.left.end());
    }
    for (const std::string& line : actions.left) console().say("fleet: " + line);
    const std::string scontrol = resolve_command("scontrol");
    bool ok = true;
    for (std::vector<std::string> argv : actions.commands) {
        argv.insert(argv.begin(), options.apply ? scontrol : "scontrol");
        if (!options.apply) {
            console().out(shell_command(argv) + "\n");
            continue;
        }
        const int status = run_program(argv, Output::kToStandardError);
        console().say("fleet: " + shell_command(argv) + (status == 0 ? "" : ": failed (status " + std::to_string(status) + ")"));
        ok = ok && status == 0;
    }
    if (actions.commands.empty() && !held_back)
        console().say(std::string("fleet: no node to ") + (options.drain ? "drain" : "") +
                      (options.drain && options.resume ? " or " : "") + (options.resume ? "resume" : ""));
    if (!ok) return kExitUsage;
    return held_back && options.apply ? kExitTooManyDrains : kExitValid;
}

}  // namespace

std::vector<std::string> fleet_formats() { return format_names(fleet_renderers()); }

int run_fleet(const FleetOptions& options) {
    if (!options.out.empty())
        if (const std::string why = make_directory(options.out); !why.empty()) {
            console().say("fleet: " + why);
            return kExitUsage;
        }
    if (!options.node.empty()) return run_node_history(options);
    FleetWorker worker(options.since);
    bool screens = false;
    const Read read = read_fleet(
        options, "", [&](const std::string& name, std::vector<FleetRun>& runs) { worker.add(name, runs); }, screens);
    if (read == Read::kUsage) return kExitUsage;
    std::vector<FleetNodeFigures> nodes = worker.finish();
    if (nodes.empty()) {
        console().say("fleet: " + nothing_between(options.window));
        return kExitUsage;
    }
    const FleetTable table =
        fleet_of_nodes(std::move(nodes), screens, options.group_by, options.tolerance_percent / 100, options.since);
    // The answer a script acts on: 1 when a node is flagged.
    const bool any_flagged =
        std::any_of(table.nodes.begin(), table.nodes.end(), [](const FleetNode& node) { return node.flagged; });
    const int answer = any_flagged ? kExitInvalid : kExitValid;
    if (options.drain || options.resume) {
        const int acted = act_on_slurm(table, options);
        return acted == kExitValid ? answer : acted;
    }
    console().out(rendered(fleet_renderers(), options.format, table, {}));
    if (options.out.empty()) return answer;
    // The table is said first: a picture that cannot be drawn takes nothing from it.
    return say_drawing(draw_fleet(render_fleet_json(table), options.out), answer);
}

}  // namespace factorize
