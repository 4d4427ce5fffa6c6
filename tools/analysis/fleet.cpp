#include "analysis/fleet.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "model/statistics.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

using nlohmann::json;

// Returns the node's two figures and its clock from its runs.
FleetNode node_of(const std::string& name, const std::vector<const FleetRun*>& runs) {
    FleetNode node;
    node.node = name;
    node.group = runs.front()->group;
    node.runs = runs.size();
    SideSamples side;
    std::vector<double> typical, wall_clock_rates, clocks;
    node.by_cpu_time = true;
    for (const FleetRun* run : runs) {
        node.by_cpu_time = node.by_cpu_time && run->view.by_cpu_time;
        if (!run->view.samples.empty()) side.push_back(run->view.samples.front());
        if (run->view.divider_rate) typical.push_back(*run->view.divider_rate);
        if (run->view.wall_clock_rate) wall_clock_rates.push_back(*run->view.wall_clock_rate);
        if (run->view.clock_hz) clocks.push_back(*run->view.clock_hz);
    }
    // Every run's numbers, runs resampled, where every run has them.
    if (side.size() == runs.size()) node.interval = typical_interval(side);
    node.divider = node.interval ? std::optional<double>(node.interval->rate) : median(typical);
    node.wall_clock_rate = median(wall_clock_rates);
    node.clock_hz = median(clocks);
    return node;
}

// Returns why a node's team got less CPU than its peers', from the time
// account of its first run that has one; code receives it in one word.
std::string why_less_cpu(const std::vector<const FleetRun*>& runs, std::string& code) {
    code = "no_account";
    for (const FleetRun* run : runs) {
        if (!run->view.account) continue;
        const AccountCpus& cpus = *run->view.account;
        std::string text = "the team got " + fixed(cpus.got, 2) + " CPUs" +
                           (run->view.team ? " for " + plural(*run->view.team, "member", "members") : "");
        const TimePart* most = nullptr;
        double most_taken = 0;
        for (const TimePart& cause : kTimeParts) {
            if (!cause.outside) continue;
            const double taken = cpus.taken.at(cause.name);
            if (taken > most_taken) most_taken = taken, most = &cause;
        }
        if (!most || most_taken < 0.05) {
            code = "own_members";
            return text + ": its members waited for the slowest one";
        }
        code = most->outside;
        text += ": " + std::string(most->because) + " (" + fixed(most_taken, 2) + " CPUs' worth)";
        if (most->seconds == &TimeParts::throttled && run->view.quota_text)
            text += ", " + *run->view.quota_text;
        return text;
    }
    return "no time account in its records to say why";
}

// Sets a node's changes against its group's medians, its verdict and why.
void judge(FleetNode& node, const FleetGroup& group, const std::vector<const FleetRun*>& runs, double tolerance) {
    if (!group.not_alike.empty()) {
        node.verdict = "not judged";
        node.why = "its group's records differ in " + group.not_alike;
        node.reason = "not_alike";
        return;
    }
    bool divider_slower = false, divider_faster = false;
    if (node.divider && group.divider_median && *group.divider_median > 0) {
        const double m = *group.divider_median;
        node.divider_change = *node.divider / m - 1;
        node.divider_low = (node.interval ? node.interval->low : *node.divider) / m - 1;
        node.divider_high = (node.interval ? node.interval->high : *node.divider) / m - 1;
        divider_slower = *node.divider_high < -tolerance;
        divider_faster = *node.divider_low > tolerance;
    }
    bool wall_clock_slower = false, wall_clock_faster = false;
    if (node.wall_clock_rate && group.wall_clock_median && *group.wall_clock_median > 0) {
        node.wall_clock_change = *node.wall_clock_rate / *group.wall_clock_median - 1;
        wall_clock_slower = *node.wall_clock_change < -tolerance;
        wall_clock_faster = *node.wall_clock_change > tolerance;
    }
    if (!node.divider && !node.wall_clock_rate) {
        node.verdict = "no figure";
        node.why = "its records have no per-core rate";
        node.reason = "no_figure";
        return;
    }
    if (divider_slower) {
        node.verdict = "slower";
        node.why = "the divider itself";
        node.reason = "divider";
        if (node.clock_hz && group.clock_median)
            node.why += *node.clock_hz < *group.clock_median * (1 - tolerance / 2)
                            ? ": its clock " + ghz(*node.clock_hz) + " against the group's " + ghz(*group.clock_median)
                            : ", at the group's clock (" + ghz(*node.clock_hz) + ")";
        // A job slower still than its divider also got less of the node.
        if (wall_clock_slower && node.divider_change && *node.wall_clock_change < *node.divider_change - tolerance)
        {
            std::string also;
            node.why += "; and a job got less of the node: " + why_less_cpu(runs, also);
        }
    } else if (wall_clock_slower) {
        node.verdict = "slower";
        node.why = "a job got less of the node: " + why_less_cpu(runs, node.reason);
    } else if (divider_faster || wall_clock_faster) {
        node.verdict = "faster";
        node.why = divider_faster ? "the divider itself" : "a job got more of the node than its peers did";
    } else {
        node.verdict = "in line";
    }
    node.flagged = node.verdict == "slower";
}

// The worst of a node's two changes, for the order of the flagged.
double worst_change(const FleetNode& node) {
    double worst = 0;
    if (node.divider_change) worst = std::min(worst, *node.divider_change);
    if (node.wall_clock_change) worst = std::min(worst, *node.wall_clock_change);
    return worst;
}

}  // namespace

FleetTable fleet_of(const std::vector<FleetRun>& runs, const std::string& field, double tolerance) {
    FleetTable table;
    table.field = clean(field);
    table.screens = !runs.empty() && runs.front().view.screen;
    table.tolerance = tolerance;
    // One node a name; a record whose node is not known is a node of its
    // own, however its file is named, shown by its name.
    std::map<std::pair<bool, std::string>, std::vector<const FleetRun*>> by_node;
    for (const FleetRun& run : runs)
        by_node[run.view.node ? std::make_pair(true, *run.view.node) : std::make_pair(false, run.file)].push_back(&run);
    std::map<std::string, std::vector<size_t>> by_group;
    std::vector<const std::vector<const FleetRun*>*> runs_of;  // each node's, as table.nodes
    for (const auto& [key, node_runs] : by_node) {
        table.nodes.push_back(node_of(key.first ? key.second : node_runs.front()->view.name, node_runs));
        runs_of.push_back(&node_runs);
        by_group[table.nodes.back().group].push_back(table.nodes.size() - 1);
    }
    for (const auto& [value, members] : by_group) {
        FleetGroup group;
        group.value = value;
        group.nodes = members.size();
        std::vector<double> dividers, wall_clock_rates, clocks;
        for (size_t i : members) {
            const FleetNode& n = table.nodes[i];
            if (n.divider) dividers.push_back(*n.divider);
            if (n.wall_clock_rate) wall_clock_rates.push_back(*n.wall_clock_rate);
            if (n.clock_hz) clocks.push_back(*n.clock_hz);
        }
        group.divider_median = median(dividers);
        group.wall_clock_median = median(wall_clock_rates);
        group.clock_median = median(clocks);
        if (dividers.size() > 1 && group.divider_median && *group.divider_median > 0) {
            const auto [low, high] = std::minmax_element(dividers.begin(), dividers.end());
            group.spread = (*high - *low) / *group.divider_median;
        }
        // Builds that differ are no peers: a different build is not a
        // slower divider.
        std::map<std::string, std::string> builds;  // identity -> brief
        for (size_t i : members)
            for (const FleetRun* run : *runs_of[i]) builds.emplace(run->view.build, run->view.build_brief);
        if (builds.size() > 1) {
            std::set<std::string> briefs;
            for (const auto& [identity, brief] : builds) briefs.insert(brief);
            group.not_alike = "build: " + std::to_string(builds.size()) + " builds (";
            bool first = true;
            for (const std::string& brief : briefs) group.not_alike += (first ? "" : "; ") + brief, first = false;
            group.not_alike += ")";
        }
        for (size_t i : members) {
            judge(table.nodes[i], group, *runs_of[i], tolerance);
            group.flagged += table.nodes[i].flagged;
        }
        table.groups.push_back(group);
    }
    std::stable_sort(table.nodes.begin(), table.nodes.end(), [](const FleetNode& a, const FleetNode& b) {
        if (a.flagged != b.flagged) return a.flagged;
        if (a.flagged) return worst_change(a) < worst_change(b);
        return a.group < b.group;
    });
    return table;
}

}  // namespace factorize
