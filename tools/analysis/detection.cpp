#include "analysis/detection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "record/fields.hpp"

namespace factorize {
namespace {

// The made fleet's dates: the base record's end, and four weeks before it
// for a history; noon UTC on 2026-12-13 for a record that says no end.
constexpr double kMadeEnd = 1797163200;
constexpr double kHistoryDays = 28;

// A deterministic generator of the made fleet's draws: splitmix64, normals
// by Box and Muller. The same seed makes the same fleet on every machine.
class Normals {
public:
    explicit Normals(uint64_t seed) : state_(seed) {}
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    double normal() {
        if (spare_) {
            const double z = *spare_;
            spare_.reset();
            return z;
        }
        const double r = std::sqrt(-2 * std::log(uniform())), angle = 2 * M_PI * uniform();
        spare_ = r * std::sin(angle);
        return r * std::cos(angle);
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
    std::optional<double> spare_;
};

// Returns one run of a node: the base record's figures scaled by factor,
// each per-number rate with its own noise, the job's share of the node
// varying as from run to run, ended at end.
FleetRun made_run(const RecordView& base, const std::string& group, const std::string& name, double factor,
                  double end, const DetectionScenario& scenario, Normals& draws) {
    FleetRun run;
    run.file = "/made/" + name + ".json";
    run.group = group;
    run.view = base;
    run.view.name = name + ".json";
    run.view.stem = name;
    run.view.node = name;
    run.view.end_unix_seconds = end;
    const double this_run = factor * (1 + scenario.run_to_run * draws.normal());
    for (std::vector<double>& samples : run.view.samples)
        for (double& rate : samples) rate *= this_run * (1 + scenario.noise * draws.normal());
    auto scale = [](std::optional<double>& figure, double by) {
        if (figure) *figure *= by;
    };
    scale(run.view.divider_rate, this_run);
    scale(run.view.whole_run_rate, this_run);
    scale(run.view.median_rate, this_run);
    scale(run.view.wall_clock_rate, this_run * (1 + scenario.run_to_run * draws.normal()));
    if (std::optional<Cycles>& c = run.view.divider_cycles) {
        c->value /= this_run;
        c->low /= this_run;
        c->high /= this_run;
    }
    return run;
}

}  // namespace

std::vector<FleetRun> made_fleet(const RecordView& base, const std::string& group, const DetectionScenario& scenario,
                                 std::vector<double>& slow) {
    Normals draws(scenario.seed);
    slow.assign(scenario.nodes, 0);
    // The slow nodes: a share of the fleet, drawn; the drops dealt in turn.
    std::vector<size_t> order(scenario.nodes);
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[draws.next() % i]);
    const auto slow_count = static_cast<size_t>(std::llround(static_cast<double>(scenario.nodes) * scenario.slow_share));
    for (size_t k = 0; k < slow_count && k < order.size() && !scenario.drops.empty(); ++k)
        slow[order[k]] = scenario.drops[k % scenario.drops.size()];
    const double end = base.end_unix_seconds ? *base.end_unix_seconds : kMadeEnd;
    std::vector<FleetRun> runs;
    runs.reserve(scenario.nodes * (scenario.history ? 2 : 1));
    for (size_t i = 0; i < scenario.nodes; ++i) {
        char name[32];
        snprintf(name, sizeof name, "node%05zu", i);
        const double natural = std::max(0.1, 1 + scenario.sigma * draws.normal());
        if (scenario.history)
            runs.push_back(made_run(base, group, name, natural, end - kHistoryDays * 86400, scenario, draws));
        runs.push_back(made_run(base, group, name, natural * (1 - slow[i]), end, scenario, draws));
    }
    return runs;
}

DetectionResult detect(const RecordView& base, const std::string& group, const DetectionScenario& scenario) {
    std::vector<double> slow;
    const std::vector<FleetRun> runs = made_fleet(base, group, scenario, slow);
    const FleetTable table = fleet_of(runs, kPeersField, kFleetTolerance);
    std::map<std::string, const FleetNode*> rows;
    for (const FleetNode& node : table.nodes) rows[node.node] = &node;
    DetectionResult result;
    result.peers_sigmas = table.peers_sigmas;
    for (const FleetGroup& g : table.groups) result.groups_too_wide += !g.peers_note.empty();
    std::map<double, DropFound> by_drop;
    for (size_t i = 0; i < slow.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "node%05zu", i);
        const auto row = rows.find(name);
        const bool flagged = row != rows.end() && row->second->flagged;
        if (slow[i] == 0) {
            ++result.healthy;
            result.healthy_flagged += flagged;
            continue;
        }
        DropFound& d = by_drop[slow[i]];
        d.drop = slow[i];
        ++d.slow;
        ++result.slow;
        if (!flagged) continue;
        ++d.found;
        ++result.found;
        const std::string& rule = row->second->rule;
        result.found_by_peers += rule == "peers" || rule == "both";
        result.found_by_own_past += rule == "own_past" || rule == "both";
    }
    for (const auto& [drop, found] : by_drop) result.by_drop.push_back(found);
    for (auto d = result.by_drop.rbegin(); d != result.by_drop.rend() && d->found == d->slow; ++d)
        result.smallest_found = d->drop;
    return result;
}

}  // namespace factorize
