#include "analysis/fleet.hpp"

#include <algorithm>
#include <cmath>
#include <map>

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
    std::vector<double> typical, delivered, clocks;
    for (const FleetRun* run : runs) {
        if (!run->view.samples.empty()) side.push_back(run->view.samples.front());
        if (run->view.divider_rate) typical.push_back(*run->view.divider_rate);
        if (run->view.wall_clock_rate) delivered.push_back(*run->view.wall_clock_rate);
        if (run->view.clock_hz) clocks.push_back(*run->view.clock_hz);
    }
    // Every run's numbers, runs resampled, where every run has them.
    if (side.size() == runs.size()) node.interval = typical_interval(side);
    node.divider = node.interval ? std::optional<double>(node.interval->rate) : median(typical);
    node.delivered = median(delivered);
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
    bool divider_slower = false, divider_faster = false;
    if (node.divider && group.divider_median && *group.divider_median > 0) {
        const double m = *group.divider_median;
        node.divider_change = *node.divider / m - 1;
        node.divider_low = (node.interval ? node.interval->low : *node.divider) / m - 1;
        node.divider_high = (node.interval ? node.interval->high : *node.divider) / m - 1;
        divider_slower = *node.divider_high < -tolerance;
        divider_faster = *node.divider_low > tolerance;
    }
    bool delivered_slower = false, delivered_faster = false;
    if (node.delivered && group.delivered_median && *group.delivered_median > 0) {
        node.delivered_change = *node.delivered / *group.delivered_median - 1;
        delivered_slower = *node.delivered_change < -tolerance;
        delivered_faster = *node.delivered_change > tolerance;
    }
    if (!node.divider && !node.delivered) {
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
        if (delivered_slower && node.divider_change && *node.delivered_change < *node.divider_change - tolerance)
        {
            std::string also;
            node.why += "; and a job got less of the node: " + why_less_cpu(runs, also);
        }
    } else if (delivered_slower) {
        node.verdict = "slower";
        node.why = "a job got less of the node: " + why_less_cpu(runs, node.reason);
    } else if (divider_faster || delivered_faster) {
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
    if (node.delivered_change) worst = std::min(worst, *node.delivered_change);
    return worst;
}

std::string rate_cell(const std::optional<double>& rate) { return rate ? four_significant(*rate) : "n/a"; }

std::string change_cell(const std::optional<double>& change) { return change ? percent(*change, 2, true) : "n/a"; }

std::string divider_change_cell(const FleetNode& node) {
    if (!node.divider_change) return "n/a";
    std::string text = percent(*node.divider_change, 2, true);
    if (node.interval) text += " [" + percent(*node.divider_low, 2, true) + " " + percent(*node.divider_high, 2, true) + "]";
    return text;
}

json optional_json(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The nodes' table as rows of cells, with its heading.
const std::vector<std::string> kNodeHeading = {"node",        "group",  "runs",      "divider (tests/s)",
                                               "vs group, 95 % interval", "wall clock vs group", "verdict", "why"};

std::vector<std::string> node_cells(const FleetNode& n) {
    return {n.node, n.group, std::to_string(n.runs), rate_cell(n.divider), divider_change_cell(n),
            change_cell(n.delivered_change), n.verdict, n.why};
}

const std::vector<std::string> kGroupHeading = {"group", "nodes", "flagged", "divider median (tests/s)",
                                                "spread (max - min) / median", "wall clock median", "clock median"};

std::vector<std::string> group_cells(const FleetGroup& g) {
    return {g.value,
            std::to_string(g.nodes),
            std::to_string(g.flagged),
            rate_cell(g.divider_median),
            g.spread ? percent(*g.spread) : g.nodes > 1 ? "n/a" : "one node",
            rate_cell(g.delivered_median),
            g.clock_median ? ghz(*g.clock_median) : "n/a"};
}

std::string headline(const FleetTable& table) {
    size_t flagged = 0;
    for (const FleetGroup& g : table.groups) flagged += g.flagged;
    return std::string(table.screens ? "screens, not runs of the benchmark: " : "") +
           plural(table.nodes.size(), "node", "nodes") + " in " + plural(table.groups.size(), "group", "groups") +
           " by " + table.field + "; " + plural(flagged, "node", "nodes") + " flagged, more than " +
           percent(table.tolerance) + " below the median of their group";
}

// Lays rows out in columns as wide as their widest cell; the last column
// is not padded.
std::string columns(const std::vector<std::string>& heading, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(heading.size());
    for (size_t c = 0; c < heading.size(); ++c) widths[c] = heading[c].size();
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            if (c + 1 < cells.size()) out += std::string(widths[c] - cells[c].size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(heading);
    for (const auto& row : rows) out += line(row);
    return out;
}

std::string markdown_table(const std::vector<std::string>& heading, const std::vector<std::vector<std::string>>& rows) {
    std::string out = "|";
    for (const std::string& h : heading) out += " " + markdown_cell(h) + " |";
    out += "\n|";
    for (size_t c = 0; c < heading.size(); ++c) out += "---|";
    out += "\n";
    for (const auto& row : rows) {
        out += "|";
        for (const std::string& cell : row) out += " " + markdown_cell(cell) + " |";
        out += "\n";
    }
    return out;
}

std::string csv_number(const std::optional<double>& value) {
    if (!value) return "";
    char text[32];
    snprintf(text, sizeof text, "%.6g", *value);
    return text;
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
        std::vector<double> dividers, delivered, clocks;
        for (size_t i : members) {
            const FleetNode& n = table.nodes[i];
            if (n.divider) dividers.push_back(*n.divider);
            if (n.delivered) delivered.push_back(*n.delivered);
            if (n.clock_hz) clocks.push_back(*n.clock_hz);
        }
        group.divider_median = median(dividers);
        group.delivered_median = median(delivered);
        group.clock_median = median(clocks);
        if (dividers.size() > 1 && group.divider_median && *group.divider_median > 0) {
            const auto [low, high] = std::minmax_element(dividers.begin(), dividers.end());
            group.spread = (*high - *low) / *group.divider_median;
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

std::string render_fleet_text(const FleetTable& table) {
    std::vector<std::vector<std::string>> groups, flagged, others;
    for (const FleetGroup& g : table.groups) groups.push_back(group_cells(g));
    for (const FleetNode& n : table.nodes) (n.flagged ? flagged : others).push_back(node_cells(n));
    std::string out = "fleet: " + headline(table) + "\n\ngroups\n" + columns(kGroupHeading, groups);
    out += "\n" + std::string(flagged.empty() ? "no node is flagged" : "flagged, worst first") + "\n";
    if (!flagged.empty()) out += columns(kNodeHeading, flagged);
    if (!others.empty()) out += "\nthe others\n" + columns(kNodeHeading, others);
    out += "\ndivider: the typical per-core rate by the CPU time the members got; wall clock: the per-core rate by\n"
           "the elapsed time, what a job got. Both against the median of the node's group.\n";
    return out;
}

std::string render_fleet_markdown(const FleetTable& table) {
    std::vector<std::vector<std::string>> groups, nodes;
    for (const FleetGroup& g : table.groups) groups.push_back(group_cells(g));
    for (const FleetNode& n : table.nodes) nodes.push_back(node_cells(n));
    return "**fleet:** " + markdown_cell(headline(table)) + "\n\n" + markdown_table(kGroupHeading, groups) + "\n" +
           markdown_table(kNodeHeading, nodes);
}

std::string render_fleet_csv(const FleetTable& table) {
    std::string out =
        "node,group,runs,divider,divider_low,divider_high,divider_change,divider_change_low,divider_change_high,"
        "wall_clock_rate,wall_clock_change,clock_hz,verdict,why\n";
    for (const FleetNode& n : table.nodes) {
        const std::vector<std::string> cells = {
            csv_field(n.node), csv_field(n.group), std::to_string(n.runs), csv_number(n.divider),
            csv_number(n.interval ? std::optional<double>(n.interval->low) : std::nullopt),
            csv_number(n.interval ? std::optional<double>(n.interval->high) : std::nullopt),
            csv_number(n.divider_change), csv_number(n.interval ? n.divider_low : std::nullopt),
            csv_number(n.interval ? n.divider_high : std::nullopt), csv_number(n.delivered),
            csv_number(n.delivered_change), csv_number(n.clock_hz), csv_field(n.verdict), csv_field(n.why)};
        for (size_t c = 0; c < cells.size(); ++c) out += (c ? "," : "") + cells[c];
        out += "\n";
    }
    return out;
}

std::string render_fleet_html(const FleetTable& table) {
    auto html_table = [](const std::vector<std::string>& heading, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& flagged) {
        std::string out = "<table>\n<tr>";
        for (const std::string& h : heading) out += "<th>" + html_escape(h) + "</th>";
        out += "</tr>\n";
        for (size_t r = 0; r < rows.size(); ++r) {
            out += r < flagged.size() && flagged[r] ? "<tr class=\"flagged\">" : "<tr>";
            for (const std::string& cell : rows[r]) out += "<td>" + html_escape(cell) + "</td>";
            out += "</tr>\n";
        }
        return out + "</table>\n";
    };
    std::vector<std::vector<std::string>> groups, nodes;
    std::vector<bool> flagged;
    for (const FleetGroup& g : table.groups) groups.push_back(group_cells(g));
    for (const FleetNode& n : table.nodes) {
        nodes.push_back(node_cells(n));
        flagged.push_back(n.flagged);
    }
    return "<p class=\"verdict\">" + html_escape(headline(table)) + "</p>\n" + html_table(kGroupHeading, groups, {}) +
           html_table(kNodeHeading, nodes, flagged);
}

json render_fleet_json(const FleetTable& table) {
    json groups = json::array(), nodes = json::array();
    for (const FleetGroup& g : table.groups)
        groups.push_back({{"value", g.value},
                          {"nodes", g.nodes},
                          {"flagged", g.flagged},
                          {"divider_median", optional_json(g.divider_median)},
                          {"divider_spread", optional_json(g.spread)},
                          {"wall_clock_median", optional_json(g.delivered_median)},
                          {"clock_median_hz", optional_json(g.clock_median)}});
    for (const FleetNode& n : table.nodes) {
        json interval = n.interval ? json{{"low", n.interval->low}, {"high", n.interval->high}} : json(nullptr);
        nodes.push_back({{"node", n.node},
                         {"group", n.group},
                         {"runs", n.runs},
                         {"divider", optional_json(n.divider)},
                         {"divider_interval", interval},
                         {"divider_change", n.divider_change ? json{{"estimate", *n.divider_change},
                                                                    {"low", *n.divider_low},
                                                                    {"high", *n.divider_high}}
                                                             : json(nullptr)},
                         {"wall_clock_rate", optional_json(n.delivered)},
                         {"wall_clock_change", optional_json(n.delivered_change)},
                         {"clock_hz", optional_json(n.clock_hz)},
                         {"verdict", n.verdict},
                         {"flagged", n.flagged},
                         {"why", n.why}});
    }
    return {{"field", table.field}, {"screens", table.screens}, {"tolerance", table.tolerance},
            {"groups", groups},     {"nodes", nodes}};
}

}  // namespace factorize
