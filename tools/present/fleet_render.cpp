// The fleet's table in every form: text, Markdown, CSV, HTML and JSON.
#include "present/render.hpp"

#include <cstdio>

#include "present/table.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

using nlohmann::json;

// A missing rate shows as kAbsentCell rather than as an empty cell, so every table marks a figure
// that does not exist in the same way. A present rate is given to four significant figures.
std::string rate_cell(const std::optional<double>& rate) { return rate ? four_significant(*rate) : kAbsentCell; }

// The wall clock's change against the group is written in the same percent form as the divider's
// change, and is absent when the node has none.
std::string wall_clock_change_cell(const std::optional<double>& change) { return change ? percent(*change, 2, true) : kAbsentCell; }

// Builds the divider's change against its group, with the 95 % interval in brackets after it. For
// example, a change of -3.1 % with bounds -3.5 % and -2.7 % reads "-3.10 % [-3.50 % -2.70 %]".
std::string divider_change_cell(const FleetNode& node) {
    // With no change, the cell shows no interval either, even when the node has one.
    if (!node.divider_change) return kAbsentCell;
    std::string text = percent(*node.divider_change, 2, true);
    // The bounds are read whenever interval is set, so a node with an interval must carry both
    // divider_low and divider_high.
    if (node.interval) text += " [" + percent(*node.divider_low, 2, true) + " " + percent(*node.divider_high, 2, true) + "]";
    return text;
}

// The nodes' table as rows of cells, with its heading.
// The nodes' heading: with a column for each node against its own past
// where some node has records of two dates or more.
std::vector<std::string> node_heading(const FleetTable& table) {
    // The columns must come in the same order as the cells node_cells builds, or the cells will
    // sit under the wrong headings.
    std::vector<std::string> heading = {"node", "group", "runs", "divider (tests/s)", "cycles per test",
                                        "vs group, 95 % interval", "wall clock vs group"};
    // The history column goes in eighth, and only for a table with histories. node_cells gets the
    // same flag so that its cells line up with this heading.
    if (table.histories) heading.push_back("vs its own past, 95 % interval");
    heading.insert(heading.end(), {"verdict", "flagged by", "why"});
    return heading;
}

// Returns a node's change against its own past: "-6.00 % [-6.40 % -5.60 %]
// since 2026-11-13", or "new" for a node of one date.
std::string own_past_cell(const FleetNode& n) {
    // A node without a history has records of one date only.
    if (!n.history) return "new";
    const FleetHistory& h = *n.history;
    // A history without a change still names the date it is set against.
    if (!h.change) return std::string(kAbsentCell) + " since " + h.since;
    std::string text = percent(*h.change, 2, true);
    // The interval is added only when both bounds are known, so a change with one bound shows
    // without brackets.
    if (h.low && h.high) text += " [" + percent(*h.low, 2, true) + " " + percent(*h.high, 2, true) + "]";
    return text + " since " + h.since;
}

// Returns a node's cycles with the interval of its clock, or a fault of
// the measurement said as one.
std::string cycles_cell(const std::optional<Cycles>& c) {
    // fixed_within writes the value together with its low and high. A measurement marked
    // impossible keeps its figure but is worded as a fault.
    if (!c) return kAbsentCell;
    const std::string figure = fixed_within(c->value, c->low, c->high);
    return c->impossible ? "a fault: " + figure + ", below the divider" : figure;
}

// The cells come in node_heading's order, with the history cell only when histories is set. The
// caller must pass table.histories so the row matches the heading.
std::vector<std::string> node_cells(const FleetNode& n, bool histories) {
    std::vector<std::string> cells = {n.node, n.group, std::to_string(n.runs), rate_cell(n.divider),
                                      cycles_cell(n.cycles), divider_change_cell(n),
                                      wall_clock_change_cell(n.wall_clock_change)};
    if (histories) cells.push_back(own_past_cell(n));
    cells.insert(cells.end(), {n.verdict, n.flagged_by, n.why});
    return cells;
}

// There are ten columns, in the same order as the cells group_cells returns.
const std::vector<std::string> kGroupHeading = {"group", "nodes", "flagged", "divider median (tests/s)",
                                                "spread (max - min) / median", "robust σ", "peers flag from",
                                                "wall clock median", "clock median", "peers"};

// A missing spread reads "one node" for a lone node and the absent cell otherwise. A missing σ
// reads "too few nodes". smallest_drop is shown negated, to one decimal, as how far below the
// median the peers start to flag. An empty not_alike means the records agree.
std::vector<std::string> group_cells(const FleetGroup& g) {
    return {g.value,
            std::to_string(g.nodes),
            std::to_string(g.flagged),
            rate_cell(g.divider_median),
            g.spread ? percent(*g.spread) : g.nodes > 1 ? kAbsentCell : "one node",
            g.divider_sigma ? percent(*g.divider_sigma) : "too few nodes",
            "-" + percent(g.smallest_drop, 1),
            rate_cell(g.wall_clock_median),
            g.clock_median ? ghz(*g.clock_median) : kAbsentCell,
            g.not_alike.empty() ? "yes" : "no: its records differ in " + g.not_alike};
}

// Returns how many nodes each rule flagged: "2 nodes flagged (1 by its
// peers, 1 against its own past)".
std::string flagged_words(const FleetTable& table) {
    // flagged counts the nodes whose flag is set, while the three rule counts match rule's
    // strings. A flagged node with some other rule is counted in the total but in no part.
    size_t flagged = 0, peers = 0, past = 0, both = 0;
    for (const FleetNode& n : table.nodes) {
        flagged += n.flagged;
        peers += n.rule == "peers";
        past += n.rule == "own_past";
        both += n.rule == "both";
    }
    std::string text = plural(flagged, "node", "nodes") + " flagged";
    std::vector<std::string> parts;
    // The wording follows the count: 1 reads "1 by its peers", 2 reads "2 by their peers".
    if (peers) parts.push_back(std::to_string(peers) + " by " + (peers == 1 ? "its peers" : "their peers"));
    if (past) parts.push_back(std::to_string(past) + " against " + (past == 1 ? "its own past" : "their own past"));
    if (both) parts.push_back(std::to_string(both) + " by both");
    // The first part opens the parentheses and each later part is joined by a comma. Three nodes
    // flagged by both rules alone give "3 nodes flagged (3 by both)".
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : " (") + parts[i];
    // When no node carries one of the three rules, the line has no parentheses at all.
    return parts.empty() ? text : text + ")";
}

// Screens are marked first, so their figures are not read as the benchmark's own.
std::string headline(const FleetTable& table) {
    return std::string(table.screens ? "screens, not runs of the benchmark: " : "") +
           plural(table.nodes.size(), "node", "nodes") + " in " + plural(table.groups.size(), "group", "groups") +
           " by " + table.field + "; " + flagged_words(table);
}

// Returns the two rules as this fleet applied them.
std::string rules_line(const FleetTable& table) {
    // The peers' rule always names the tolerance. The σ clause is added only when table.judged is
    // nonzero, that is, when some nodes were judged by their group's spread.
    std::string text = "peers flag a node more than " + percent(table.tolerance) + " below its group's median";
    if (table.judged)
        text += " and beyond " + fixed(table.peers_sigmas, 2) + " robust σ of the group's spread (" +
                percent(kFleetFalseFlagChance, 0) + " chance of one healthy node flagged among the " +
                std::to_string(table.judged) + " judged so; a group of fewer than " +
                std::to_string(kFewestNodesForSpread) + " nodes on the tolerance alone)";
    // The own-past rule is always stated, even when no node has a history.
    text += "; its own past flags a node more than " + percent(table.tolerance) +
            " slower than on its earlier date, the loss shown by its interval";
    return text;
}

// An absent value becomes an empty CSV field. A present one is written with %.6g, six significant
// digits, so 1234567 is written as "1.23457e+06".
std::string csv_number(const std::optional<double>& value) {
    if (!value) return "";
    // %.6g of any double, even with a sign and a three-digit exponent, fits well within 32
    // characters.
    char text[32];
    snprintf(text, sizeof text, "%.6g", *value);
    return text;
}

// Returns which nodes have a history and which are new: "history: 38
// nodes since their first date or 2026-11-01; new: cn41, cn42".
std::string histories_line(const FleetTable& table) {
    // Counts the nodes that have a history, and lists the new ones by name.
    size_t with = 0;
    std::string fresh;
    size_t fresh_count = 0;
    for (const FleetNode& n : table.nodes) {
        // Only the first 12 new nodes are named. With 15 new nodes, 12 names are followed by " and
        // 3 more".
        if (n.history) ++with;
        else if (++fresh_count <= 12) fresh += (fresh.empty() ? "" : ", ") + n.node;
    }
    if (fresh_count > 12) fresh += " and " + std::to_string(fresh_count - 12) + " more";
    // An empty since means each node is set against its own first date. The list of new nodes is
    // added only when there is at least one.
    return "history: " + plural(with, "node has records", "nodes have records") + " of earlier dates, set against " +
           (table.since.empty() ? std::string("their first") : "the last on or before " + table.since) +
           (fresh_count ? "; new (one date): " + fresh : std::string());
}

// The fleet's two tables, groups and nodes, the flagged nodes marked.
struct Tables {
    // The groups' and the nodes' tables, filled by tables_of.
    Table groups, nodes;
};

// Used by Markdown and HTML. The rows keep table.nodes' order, and each node's flag is passed to
// add so that flagged rows are marked.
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
    // In text, each node goes to exactly one of two tables, by its flag. The flagged table's
    // "worst first" relies on table.nodes already being in that order.
    for (const FleetNode& n : table.nodes) (n.flagged ? flagged : others).add(node_cells(n, table.histories), n.flagged);
    std::string out = "fleet: " + headline(table) + "\nrules: " + rules_line(table) + "\n\ngroups\n" +
                      table_text(groups);
    // Each group's note on its peers follows the groups' table, and a group with an empty note
    // adds nothing.
    for (const FleetGroup& g : table.groups)
        if (!g.peers_note.empty()) out += g.value + ": " + g.peers_note + "\n";
    // The history line appears only when some node has records of two dates or more.
    if (table.histories) out += "\n" + histories_line(table) + "\n";
    // The heading is always written, so an empty flagged table still says no node is flagged.
    out += "\n" + std::string(flagged.rows.empty() ? "no node is flagged" : "flagged, worst first") + "\n";
    if (!flagged.rows.empty()) out += table_text(flagged);
    if (!others.rows.empty()) out += "\nthe others\n" + table_text(others);
    // The legend closes the text form only. Markdown, HTML and CSV do not carry it.
    out += std::string("\ndivider: the ") + kDividerWords + ", by the CPU time the members got (by the wall clock\n"
           "in records made before the time account); wall clock: the per-core rate by the elapsed time, what a\n"
           "job got. Both against the median of the node's group. cycles per test: the node's clock over its\n"
           "divider, within the interval its clock was known to.\n";
    return out;
}

// The groups' notes sit between the two tables, each passed through markdown_cell like the
// headline and the rules.
std::string render_fleet_markdown(const FleetTable& table) {
    const Tables t = tables_of(table);
    std::string notes;
    for (const FleetGroup& g : table.groups)
        if (!g.peers_note.empty()) notes += "\n" + markdown_cell(g.value + ": " + g.peers_note) + "\n";
    return "**fleet:** " + markdown_cell(headline(table)) + "\n\n" + markdown_cell("rules: " + rules_line(table)) +
           "\n\n" + table_markdown(t.groups) + notes + "\n" + table_markdown(t.nodes);
}

// CSV carries raw numbers, not formatted cells, with each bound in a column of its own. A node
// without an interval, or without cycles, leaves those columns empty.
std::string render_fleet_csv(const FleetTable& table) {
    Table out;
    // The 22 names must match the order of the cells added below.
    out.heading = {"node", "group", "runs", "divider", "divider_low", "divider_high", "divider_change",
                   "divider_change_low", "divider_change_high", "wall_clock_rate", "wall_clock_change", "clock_hz",
                   "cycles", "cycles_low", "cycles_high", "cycles_a_fault",
                   "divider_sigmas", "share_change", "verdict", "rule", "flagged_by", "why"};
    for (const FleetNode& n : table.nodes)
        out.add({n.node, n.group, std::to_string(n.runs), csv_number(n.divider),
                 csv_number(n.interval ? std::optional<double>(n.interval->low) : std::nullopt),
                 csv_number(n.interval ? std::optional<double>(n.interval->high) : std::nullopt),
                 csv_number(n.divider_change), csv_number(n.interval ? n.divider_low : std::nullopt),
                 csv_number(n.interval ? n.divider_high : std::nullopt), csv_number(n.wall_clock_rate),
                 csv_number(n.wall_clock_change), csv_number(n.clock_hz),
                 csv_number(n.cycles ? std::optional<double>(n.cycles->value) : std::nullopt),
                 csv_number(n.cycles ? std::optional<double>(n.cycles->low) : std::nullopt),
                 csv_number(n.cycles ? std::optional<double>(n.cycles->high) : std::nullopt),
                 n.cycles ? (n.cycles->impossible ? "yes" : "no") : "", csv_number(n.divider_sigmas),
                 csv_number(n.share_change), n.verdict, n.rule, n.flagged_by, n.why},
                n.flagged);
    return table_csv(out);
}

// Same two tables as Markdown. Every free text is passed through html_escape before it goes into a
// paragraph.
std::string render_fleet_html(const FleetTable& table) {
    const Tables t = tables_of(table);
    std::string notes;
    for (const FleetGroup& g : table.groups)
        if (!g.peers_note.empty()) notes += "<p>" + html_escape(g.value + ": " + g.peers_note) + "</p>\n";
    return "<p class=\"verdict\">" + html_escape(headline(table)) + "</p>\n<p>" +
           html_escape("rules: " + rules_line(table)) + "</p>\n" + table_html(t.groups, "flagged") + notes +
           table_html(t.nodes, "flagged");
}

namespace {

// A node without a history gives null. Otherwise each date carries its runs, its divider and its
// change, with absent figures as null.
json history_json(const FleetNode& n) {
    if (!n.history) return nullptr;
    const FleetHistory& h = *n.history;
    json dates = json::array();
    for (const FleetDate& d : h.dates)
        dates.push_back({{"date", d.date}, {"runs", d.runs}, {"divider", number_or_null(d.divider)},
                         {"change", number_or_null(d.change)}});
    return {{"since", h.since}, {"latest", h.latest}, {"change", number_or_null(h.change)},
            {"low", number_or_null(h.low)}, {"high", number_or_null(h.high)}, {"dates", dates}};
}

}  // namespace

// Absent numbers become null through number_or_null. An empty peers_note, not_alike, date, rule or
// flagged_by also becomes null, while verdict and why stay strings even when empty.
json render_fleet_json(const FleetTable& table) {
    json groups = json::array(), nodes = json::array();
    for (const FleetGroup& g : table.groups)
        groups.push_back({{"value", g.value},
                          {"nodes", g.nodes},
                          {"flagged", g.flagged},
                          {"divider_median", number_or_null(g.divider_median)},
                          {"divider_spread", number_or_null(g.spread)},
                          {"wall_clock_median", number_or_null(g.wall_clock_median)},
                          {"clock_median_hz", number_or_null(g.clock_median)},
                          {"divider_robust_sigma", number_or_null(g.divider_sigma)},
                          {"share_robust_sigma", number_or_null(g.share_sigma)},
                          {"peers_smallest_drop", g.smallest_drop},
                          {"peers_note", g.peers_note.empty() ? json(nullptr) : json(g.peers_note)},
                          {"not_alike", g.not_alike.empty() ? json(nullptr) : json(g.not_alike)}});
    for (const FleetNode& n : table.nodes) {
        // The interval is an object of two bounds, or null when the node has none.
        json interval = n.interval ? json{{"low", n.interval->low}, {"high", n.interval->high}} : json(nullptr);
        nodes.push_back({{"node", n.node},
                         {"group", n.group},
                         {"runs", n.runs},
                         {"divider", number_or_null(n.divider)},
                         {"divider_interval", interval},
                         {"divider_timed_by", n.by_cpu_time ? "CPU time" : "wall clock"},
                         {"history", history_json(n)},
                         {"divider_change", n.divider_change ? json{{"estimate", *n.divider_change},
                                                                    {"low", *n.divider_low},
                                                                    {"high", *n.divider_high}}
                                                             : json(nullptr)},
                         {"wall_clock_rate", number_or_null(n.wall_clock_rate)},
                         {"wall_clock_change", number_or_null(n.wall_clock_change)},
                         {"clock_hz", number_or_null(n.clock_hz)},
                         {"cycles", n.cycles ? json{{"value", n.cycles->value},
                                                    {"low", n.cycles->low},
                                                    {"high", n.cycles->high},
                                                    {"a_fault_of_the_measurement", n.cycles->impossible},
                                                    {"straddles_the_divider", n.cycles->straddles}}
                                             : json(nullptr)},
                         {"divider_sigmas", number_or_null(n.divider_sigmas)},
                         {"share", number_or_null(n.share)},
                         {"share_change", number_or_null(n.share_change)},
                         {"date", n.date.empty() ? json(nullptr) : json(n.date)},
                         {"verdict", n.verdict},
                         {"flagged", n.flagged},
                         {"rule", n.rule.empty() ? json(nullptr) : json(n.rule)},
                         {"flagged_by", n.flagged_by.empty() ? json(nullptr) : json(n.flagged_by)},
                         {"why", n.why}});
    }
    // How the divider's figures were timed, for a picture's legend.
    size_t by_cpu = 0;
    // If every node was timed by CPU time, the first wording is used; if none was, the wall
    // clock's. A mix gets the third. An empty fleet has by_cpu equal to its size, 0, and so gets
    // the first.
    for (const FleetNode& n : table.nodes) by_cpu += n.by_cpu_time;
    const char* timed_by = by_cpu == table.nodes.size() ? "by the CPU time the members got"
                           : by_cpu == 0               ? "by the wall clock"
                                                       : "by CPU time, or by the wall clock where a record has no time account";
    // The rules' sentence is the same one the text and Markdown forms show.
    return {{"field", table.field}, {"screens", table.screens}, {"tolerance", table.tolerance},
            {"divider_timed_by", timed_by}, {"since", table.since.empty() ? json(nullptr) : json(table.since)},
            {"histories", table.histories}, {"rules", rules_line(table)}, {"judged_by_spread", table.judged},
            {"peers_sigmas", table.peers_sigmas}, {"false_flag_chance", kFleetFalseFlagChance},
            {"groups", groups}, {"nodes", nodes}};
}

}  // namespace factorize

// A node's history in every form: the table laid out once, its JSON from
// the history's own values.
namespace factorize {
namespace {

// If either bound is missing, the cell is absent. Changes are shown as signed percents, and rates
// to four significant figures.
std::string interval_cell(const std::optional<double>& low, const std::optional<double>& high, bool as_percent) {
    if (!low || !high) return kAbsentCell;
    return as_percent ? "[" + percent(*low, 2, true) + " " + percent(*high, 2, true) + "]"
                      : "[" + four_significant(*low) + " " + four_significant(*high) + "]";
}

// Returns the history's line above its table.
std::string history_headline(const NodeHistory& h) {
    // The "each set against" clause appears only when the history has a since date.
    return "history of " + h.node + " (" + h.group + "), " + (h.screens ? "screens" : "runs of the benchmark") + ": " +
           plural(h.dates.size(), "date", "dates") + (h.since.empty() ? "" : ", each set against " + h.since);
}

Table history_table(const NodeHistory& h) {
    Table t;
    // The change column is named after the base date when there is one, such as "vs " followed by
    // since, and is plain "change" otherwise.
    const std::string against = h.since.empty() ? "change" : "vs " + h.since;
    t.heading = {"date", "runs", "divider (tests/s)", "95 % interval", against, "95 % interval"};
    for (const NodeHistoryDate& d : h.dates) {
        // The row whose date equals since is the base: its change shows "base" and its interval
        // stays blank. An empty date is never the base, even when since is also empty.
        const bool base = !d.date.empty() && d.date == h.since;
        t.add({d.date.empty() ? "(no date)" : d.date, std::to_string(d.runs), rate_cell(d.divider),
               interval_cell(d.low, d.high, false),
               base ? "base" : (d.change ? percent(*d.change, 2, true) : kAbsentCell),
               base ? "" : interval_cell(d.change_low, d.change_high, true)});
    }
    return t;
}

}  // namespace

// Text and Markdown both start with the headline. CSV, below, has only the table.
std::string render_history_text(const NodeHistory& history) {
    return history_headline(history) + "\n" + table_text(history_table(history));
}

std::string render_history_markdown(const NodeHistory& history) {
    return history_headline(history) + "\n\n" + table_markdown(history_table(history));
}

std::string render_history_csv(const NodeHistory& history) { return table_csv(history_table(history)); }

// Built from the history's own values rather than from the formatted cells, so numbers keep their
// full precision and an empty date becomes null.
json render_history_json(const NodeHistory& h) {
    json dates = json::array();
    for (const NodeHistoryDate& d : h.dates)
        dates.push_back({{"date", d.date.empty() ? json(nullptr) : json(d.date)},
                         {"runs", d.runs},
                         {"divider", number_or_null(d.divider)},
                         {"low", number_or_null(d.low)},
                         {"high", number_or_null(d.high)},
                         {"change", number_or_null(d.change)},
                         {"change_low", number_or_null(d.change_low)},
                         {"change_high", number_or_null(d.change_high)}});
    return {{"node", h.node}, {"group", h.group}, {"screens", h.screens},
            {"since", h.since.empty() ? json(nullptr) : json(h.since)}, {"dates", dates}};
}

}  // namespace factorize
