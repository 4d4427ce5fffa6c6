// `factorize_check detection RECORD`: how well fleet's rules find slow nodes
// and leave healthy ones alone, on fleets made from one real record as real
// fleets differ (analysis/detection.hpp): for each fleet size, natural spread
// and with or without a history, the slow nodes found by drop, the healthy
// nodes flagged, and the smallest drop found in full. Every figure is set
// against the drops the fleet was made with, none against fleet's own.
#include <chrono>

#include "analysis/detection.hpp"
#include "commands/commands.hpp"
#include "present/table.hpp"
#include "record/fields.hpp"
#include "record/record_file.hpp"
#include "text/console.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Returns a drop or spread as the table heads it: "3 %", "0.5 %".
std::string share_text(double share) {
    char text[32];
    snprintf(text, sizeof text, "%g %%", share * 100);
    return text;
}

}  // namespace

int run_detection(const DetectionOptions& options) {
    LoadedRecord record;
    if (const std::string why = read_record(options.record, true, record, Reading::kViewsOnly); !why.empty()) {
        console().say("detection: " + options.record + ": " + why);
        return kExitUsage;
    }
    if (record.view.samples.empty() || record.view.samples.front().empty()) {
        console().say("detection: " + options.record + " has no per-number rates to make nodes of");
        return kExitUsage;
    }
    const std::string group = group_value(record.document, kPeersField);
    const DetectionScenario defaults;
    Table table;
    table.heading = {"nodes", "σ", "history", "slow found"};
    for (double drop : defaults.drops) table.heading.push_back("-" + share_text(drop));
    table.heading.insert(table.heading.end(), {"healthy flagged", "smallest drop found", "peers' bound", "seconds"});
    for (size_t nodes : options.nodes)
        for (bool history : {false, true})
            for (double sigma : options.sigmas) {
                DetectionScenario scenario;
                scenario.nodes = nodes;
                scenario.sigma = sigma / 100;
                scenario.history = history;
                scenario.noise = options.noise / 100;
                scenario.seed = options.seed;
                const auto start = std::chrono::steady_clock::now();
                const DetectionResult r = detect(record.view, group, scenario);
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::vector<std::string> cells = {std::to_string(nodes), share_text(scenario.sigma),
                                                  history ? "yes" : "no",
                                                  std::to_string(r.found) + " of " + std::to_string(r.slow)};
                for (double drop : defaults.drops) {
                    std::string cell = "n/a";
                    for (const DropFound& d : r.by_drop)
                        if (d.drop == drop) cell = std::to_string(d.found) + "/" + std::to_string(d.slow);
                    cells.push_back(cell);
                }
                cells.push_back(std::to_string(r.healthy_flagged) + " of " + std::to_string(r.healthy));
                cells.push_back(r.smallest_found ? share_text(*r.smallest_found) : "none in full");
                cells.push_back(fixed(r.peers_sigmas, 2) + " σ" + (r.groups_too_wide ? ", too wide" : ""));
                cells.push_back(fixed(seconds, 1));
                table.add(cells, r.healthy_flagged > 0);
                if (options.format == "text") console().say("detection: " + cells[0] + " nodes, σ " + cells[1] +
                                                            (history ? ", with history" : "") + ": done");
            }
    const std::string about =
        "fleets made from " + record.view.name + " (" + group + "): each node's divider scaled by a natural factor "
        "of spread σ, " + share_text(defaults.run_to_run) + " from run to run, " + share_text(options.noise / 100) +
        " noise on every per-number rate; " + share_text(defaults.slow_share) + " of the nodes slower by the drops in "
        "turn; with history, each node also has a run four weeks earlier, not slowed; seed " +
        std::to_string(options.seed) + "\n";
    console().out(options.format == "markdown" ? markdown_cell(about) + "\n" + table_markdown(table)
                                               : about + "\n" + table_text(table));
    return kExitValid;
}

}  // namespace factorize
