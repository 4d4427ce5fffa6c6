// `factorize_check fleet RECORD|DIR...`: reads many nodes' records (a
// results directory of a submitted fleet), keeps of each only what the fleet
// needs, and prints each node against its peers (analysis/fleet.hpp).
#include <algorithm>
#include <cstdlib>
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

// Names pseudonymous records by their nodes' own names where the site's key
// (FACTORIZE_NODE_KEY) is given to fleet too: each Slurm node's pseudonym is
// worked out under it and matched. The records themselves stay as they are.
void name_by_key(std::vector<FleetRun>& runs) {
    const char* key = getenv("FACTORIZE_NODE_KEY");
    if (!key || !*key) return;
    std::string error;
    const std::optional<std::vector<SlurmNode>> nodes = read_slurm_nodes(error);
    if (!nodes) {
        console().say("fleet: FACTORIZE_NODE_KEY is set, but Slurm's nodes cannot be read to name the pseudonyms (" +
                      error + "): the rows keep them");
        return;
    }
    std::map<std::string, std::string> names;  // pseudonym -> node
    for (const SlurmNode& node : *nodes) names[node_pseudonym(key, node.name)] = node.name;
    std::set<std::string> named, unknown;
    for (FleetRun& run : runs) {
        if (!run.view.node) continue;
        if (const auto found = names.find(*run.view.node); found != names.end()) {
            run.view.node = found->second;
            named.insert(found->second);
        } else if (run.view.node->rfind("node-", 0) == 0) {
            unknown.insert(*run.view.node);
        }
    }
    console().say("fleet: " + plural(named.size(), "node", "nodes") +
                  " named from their pseudonyms by the site's key (FACTORIZE_NODE_KEY) and Slurm's nodes" +
                  (unknown.empty() ? "" : "; " + plural(unknown.size(), "pseudonym", "pseudonyms") +
                                              " match no node of this Slurm under that key"));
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
    if (!read) return kExitUsage;
    name_by_key(runs);
    // Records that name no node are rows by their files' names: said once,
    // and never taken for Slurm's nodes.
    const size_t unnamed =
        static_cast<size_t>(std::count_if(runs.begin(), runs.end(), [](const FleetRun& run) { return !run.view.node; }));
    if (unnamed) {
        const std::string said = plural(unnamed, "record names", "records name") + " no node, so " +
                                 (unnamed == 1 ? "its row goes" : "their rows go") + " by the file's name: " +
                                 kNamingSettings;
        if (options.drain || options.resume) {
            console().say("fleet: --drain and --resume need the nodes' names: " + said);
            return kExitUsage;
        }
        console().say("fleet: " + said);
    }
    const FleetTable table = fleet_of(runs, options.group_by, options.tolerance_percent / 100, options.since);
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
    const Drawing drawing = draw_fleet(render_fleet_json(table), options.out);
    for (const std::string& file : drawing.files()) console().say("fleet: " + file);
    for (const std::string& line : drawing.no_data()) console().say("fleet: " + line);
    for (const std::string& line : drawing.failures()) console().say("fleet: " + line);
    return drawing.missing() ? kExitUsage : answer;
}

}  // namespace factorize
