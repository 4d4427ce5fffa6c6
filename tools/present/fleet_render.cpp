// The fleet's table in every form: text, Markdown, CSV, HTML and JSON.
#include "present/render.hpp"

#include <cstdio>

#include "present/table.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

using nlohmann::json;

std::string rate_cell(const std::optional<double>& rate) { return rate ? four_significant(*rate) : kAbsentCell; }

std::string wall_clock_change_cell(const std::optional<double>& change) { return change ? percent(*change, 2, true) : kAbsentCell; }

std::string divider_change_cell(const FleetNode& node) {
    if (!node.divider_change) return kAbsentCell;
    std::string text = percent(*node.divider_change, 2, true);
    if (node.interval) text += " [" + percent(*node.divider_low, 2, true) + " " + percent(*node.divider_high, 2, true) + "]";
    return text;
}

json optional_json(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The nodes' table as rows of cells, with its heading.
// The nodes' heading: with a column for each node against its own past
// where some node has records of two dates or more.
std::vector<std::string> node_heading(const FleetTable& table) {
    std::vector<std::string> heading = {"node", "group", "runs", "divider (tests/s)", "vs group, 95 % interval",
                                        "wall clock vs group"};
    if (table.histories) heading.push_back("vs its own past, 95 % interval");
    heading.insert(heading.end(), {"verdict", "why"});
    return heading;
}

// Returns a node's change against its own past: "-6.00 % [-6.40 % -5.60 %]
// since 2026-11-13", or "new" for a node of one date.
std::string own_past_cell(const FleetNode& n) {
    if (!n.history) return "new";
    const FleetHistory& h = *n.history;
    if (!h.change) return std::string(kAbsentCell) + " since " + h.since;
    std::string text = percent(*h.change, 2, true);
    if (h.low && h.high) text += " [" + percent(*h.low, 2, true) + " " + percent(*h.high, 2, true) + "]";
    return text + " since " + h.since;
}

std::vector<std::string> node_cells(const FleetNode& n, bool histories) {
    std::vector<std::string> cells = {n.node, n.group, std::to_string(n.runs), rate_cell(n.divider),
                                      divider_change_cell(n), wall_clock_change_cell(n.wall_clock_change)};
    if (histories) cells.push_back(own_past_cell(n));
    cells.insert(cells.end(), {n.verdict, n.why});
    return cells;
}

const std::vector<std::string> kGroupHeading = {"group", "nodes", "flagged", "divider median (tests/s)",
                                                "spread (max - min) / median", "wall clock median", "clock median",
                                                "peers"};

std::vector<std::string> group_cells(const FleetGroup& g) {
    return {g.value,
            std::to_string(g.nodes),
            std::to_string(g.flagged),
            rate_cell(g.divider_median),
            g.spread ? percent(*g.spread) : g.nodes > 1 ? kAbsentCell : "one node",
            rate_cell(g.wall_clock_median),
            g.clock_median ? ghz(*g.clock_median) : kAbsentCell,
            g.not_alike.empty() ? "yes" : "no: its records differ in " + g.not_alike};
}

std::string headline(const FleetTable& table) {
    size_t flagged = 0;
    for (const FleetGroup& g : table.groups) flagged += g.flagged;
    return std::string(table.screens ? "screens, not runs of the benchmark: " : "") +
           plural(table.nodes.size(), "node", "nodes") + " in " + plural(table.groups.size(), "group", "groups") +
           " by " + table.field + "; " + plural(flagged, "node", "nodes") + " flagged, more than " +
           percent(table.tolerance) + " below the median of their group";
}

std::string csv_number(const std::optional<double>& value) {
    if (!value) return "";
    char text[32];
    snprintf(text, sizeof text, "%.6g", *value);
    return text;
}

// Returns which nodes have a history and which are new: "history: 38
// nodes since their first date or 2026-11-01; new: cn41, cn42".
std::string histories_line(const FleetTable& table) {
    size_t with = 0;
    std::string fresh;
    size_t fresh_count = 0;
    for (const FleetNode& n : table.nodes) {
        if (n.history) ++with;
        else if (++fresh_count <= 12) fresh += (fresh.empty() ? "" : ", ") + n.node;
    }
    if (fresh_count > 12) fresh += " and " + std::to_string(fresh_count - 12) + " more";
    return "history: " + plural(with, "node has records", "nodes have records") + " of earlier dates, set against " +
           (table.since.empty() ? std::string("their first") : "the last on or before " + table.since) +
           (fresh_count ? "; new (one date): " + fresh : std::string());
}

// The fleet's two tables, groups and nodes, the flagged nodes marked.
struct Tables {
    Table groups, nodes;
};

Tables tables_of(const FleetTable& table) {
    Tables t;
    t.groups.heading = kGroupHeading;
    t.nodes.heading = node_heading(table);
    for (const FleetGroup& g : table.groups) t.groups.add(group_cells(g));
    for (const FleetNode& n : table.nodes) t.nodes.add(node_cells(n, table.histories), n.flagged);
    return t;
}

}  // namespace

std::string render_fleet_text(const FleetTable& table) {
    Table groups, flagged, others;
    groups.heading = flagged.heading = others.heading = node_heading(table);
    groups.heading = kGroupHeading;
    for (const FleetGroup& g : table.groups) groups.add(group_cells(g));
    for (const FleetNode& n : table.nodes) (n.flagged ? flagged : others).add(node_cells(n, table.histories), n.flagged);
    std::string out = "fleet: " + headline(table) + "\n\ngroups\n" + table_text(groups);
    if (table.histories) out += "\n" + histories_line(table) + "\n";
    out += "\n" + std::string(flagged.rows.empty() ? "no node is flagged" : "flagged, worst first") + "\n";
    if (!flagged.rows.empty()) out += table_text(flagged);
    if (!others.rows.empty()) out += "\nthe others\n" + table_text(others);
    out += "\ndivider: the mean of the numbers' per-core rates, by the CPU time the members got (by the wall clock\n"
           "in records made before the time account); wall clock: the per-core rate by the elapsed time, what a\n"
           "job got. Both against the median of the node's group.\n";
    return out;
}

std::string render_fleet_markdown(const FleetTable& table) {
    const Tables t = tables_of(table);
    return "**fleet:** " + markdown_cell(headline(table)) + "\n\n" + table_markdown(t.groups) + "\n" +
           table_markdown(t.nodes);
}

std::string render_fleet_csv(const FleetTable& table) {
    Table out;
    out.heading = {"node", "group", "runs", "divider", "divider_low", "divider_high", "divider_change",
                   "divider_change_low", "divider_change_high", "wall_clock_rate", "wall_clock_change", "clock_hz",
                   "verdict", "why"};
    for (const FleetNode& n : table.nodes)
        out.add({n.node, n.group, std::to_string(n.runs), csv_number(n.divider),
                 csv_number(n.interval ? std::optional<double>(n.interval->low) : std::nullopt),
                 csv_number(n.interval ? std::optional<double>(n.interval->high) : std::nullopt),
                 csv_number(n.divider_change), csv_number(n.interval ? n.divider_low : std::nullopt),
                 csv_number(n.interval ? n.divider_high : std::nullopt), csv_number(n.wall_clock_rate),
                 csv_number(n.wall_clock_change), csv_number(n.clock_hz), n.verdict, n.why},
                n.flagged);
    return table_csv(out);
}

std::string render_fleet_html(const FleetTable& table) {
    const Tables t = tables_of(table);
    return "<p class=\"verdict\">" + html_escape(headline(table)) + "</p>\n" + table_html(t.groups, "flagged") +
           table_html(t.nodes, "flagged");
}

namespace {

json history_json(const FleetNode& n) {
    if (!n.history) return nullptr;
    const FleetHistory& h = *n.history;
    json dates = json::array();
    for (const FleetDate& d : h.dates)
        dates.push_back({{"date", d.date}, {"runs", d.runs}, {"divider", optional_json(d.divider)},
                         {"change", optional_json(d.change)}});
    return {{"since", h.since}, {"latest", h.latest}, {"change", optional_json(h.change)},
            {"low", optional_json(h.low)}, {"high", optional_json(h.high)}, {"dates", dates}};
}

}  // namespace

json render_fleet_json(const FleetTable& table) {
    json groups = json::array(), nodes = json::array();
    for (const FleetGroup& g : table.groups)
        groups.push_back({{"value", g.value},
                          {"nodes", g.nodes},
                          {"flagged", g.flagged},
                          {"divider_median", optional_json(g.divider_median)},
                          {"divider_spread", optional_json(g.spread)},
                          {"wall_clock_median", optional_json(g.wall_clock_median)},
                          {"clock_median_hz", optional_json(g.clock_median)},
                          {"not_alike", g.not_alike.empty() ? json(nullptr) : json(g.not_alike)}});
    for (const FleetNode& n : table.nodes) {
        json interval = n.interval ? json{{"low", n.interval->low}, {"high", n.interval->high}} : json(nullptr);
        nodes.push_back({{"node", n.node},
                         {"group", n.group},
                         {"runs", n.runs},
                         {"divider", optional_json(n.divider)},
                         {"divider_interval", interval},
                         {"divider_timed_by", n.by_cpu_time ? "CPU time" : "wall clock"},
                         {"history", history_json(n)},
                         {"divider_change", n.divider_change ? json{{"estimate", *n.divider_change},
                                                                    {"low", *n.divider_low},
                                                                    {"high", *n.divider_high}}
                                                             : json(nullptr)},
                         {"wall_clock_rate", optional_json(n.wall_clock_rate)},
                         {"wall_clock_change", optional_json(n.wall_clock_change)},
                         {"clock_hz", optional_json(n.clock_hz)},
                         {"verdict", n.verdict},
                         {"flagged", n.flagged},
                         {"why", n.why}});
    }
    // How the divider's figures were timed, for a picture's legend.
    size_t by_cpu = 0;
    for (const FleetNode& n : table.nodes) by_cpu += n.by_cpu_time;
    const char* timed_by = by_cpu == table.nodes.size() ? "by the CPU time the members got"
                           : by_cpu == 0               ? "by the wall clock"
                                                       : "by CPU time, or by the wall clock where a record has no time account";
    return {{"field", table.field}, {"screens", table.screens}, {"tolerance", table.tolerance},
            {"divider_timed_by", timed_by}, {"since", table.since.empty() ? json(nullptr) : json(table.since)},
            {"histories", table.histories}, {"groups", groups}, {"nodes", nodes}};
}

}  // namespace factorize
