/*
 * Turns a judged fleet table into scontrol argument lists. drains walks the flagged rows and
 * checks each node's Slurm state, either adding an update that drains it or noting in left why it
 * was not drained. resumes walks Slurm's nodes and only undoes drains whose reason starts with
 * kDrainReasonPrefix. drain_reason writes that prefix and ours tests for it, so the two must
 * agree. shell_command renders an argv as shell text.
 */
#include "analysis/drain.hpp"

#include <cmath>
#include <cstdio>
#include <map>

namespace factorize {
namespace {

// Returns a change as a reason gives it: "-7.4%".
std::string change_text(double change) {
    char text[32];
    // The change is printed as a signed percentage with one decimal: -0.074 gives "-7.4%".
    snprintf(text, sizeof text, "%+.1f%%", change * 100);
    return text;
}

const SlurmNode* find_node(const std::vector<SlurmNode>& nodes, const std::string& name) {
    for (const SlurmNode& node : nodes)
        if (node.name == name) return &node;
    return nullptr;
}

// rfind with position 0 only matches the prefix at the start of the reason.
bool ours(const SlurmNode& node) { return node.reason.rfind(kDrainReasonPrefix, 0) == 0; }

}  // namespace

std::string drain_reason(const FleetNode& node) {
    std::string reason = kDrainReasonPrefix;
    const bool divider = node.reason == "divider";
    if (divider && node.divider_change)
        reason += "divider " + change_text(*node.divider_change);
    else if (node.reason == "own_past" && node.history && node.history->change)
        reason += "own past " + change_text(*node.history->change) + " since " + node.history->since;
    else if (node.wall_clock_change)
        reason += "wall clock " + change_text(*node.wall_clock_change);
    else
        reason += "slower";
    // The one-word reason code is appended unless the chosen figure already names it, as in "wall
    // clock -59.5% cpu_quota".
    if (!node.reason.empty() && !divider && node.reason != "own_past") reason += " " + node.reason;
    // Only what a shell and Slurm take as plain words.
    for (char& c : reason)
        if (c == '"' || c == '\'' || c == '=' || c == '\\' || c == '$' || c == '`' || c == '!' ||
            static_cast<unsigned char>(c) < 0x20)
            c = '_';
    // Truncation comes after the characters are replaced, so the byte limit holds for the final
    // text.
    if (reason.size() > kMostReasonBytes) reason.resize(kMostReasonBytes);
    return reason;
}

SlurmActions drains(const FleetTable& table, const std::vector<SlurmNode>& nodes) {
    SlurmActions actions;
    for (const FleetNode& row : table.nodes) {
        if (!row.flagged) continue;
        const SlurmNode* node = find_node(nodes, row.node);
        std::string why;
        // The checks run in order and the first match wins: a node that is reserved and also
        // drained is reported as reserved.
        if (!node)
            why = "not a node this Slurm knows (a pseudonym: FACTORIZE_NODE_KEY, the site's key, given to fleet names it)";
        else if (node->reserved)
            why = "reserved";
        else if (node->down())
            why = "down (" + node->state + (node->reason.empty() ? "" : ": " + node->reason) + ")";
        else if (node->drained() && ours(*node))
            why = "drained already by factorize_check (" + node->reason + ")";
        else if (node->drained())
            why = "drained by someone else (" + (node->reason.empty() ? node->state : node->reason) + ")";
        if (!why.empty()) {
            actions.left.push_back(row.node + ": left as it is: " + why);
            continue;
        }
        actions.commands.push_back({"update", "NodeName=" + row.node, "State=DRAIN", "Reason=" + drain_reason(row)});
    }
    return actions;
}

SlurmActions resumes(const FleetTable& table, const std::vector<SlurmNode>& nodes) {
    SlurmActions actions;
    std::map<std::string, const FleetNode*> rows;
    for (const FleetNode& row : table.nodes) rows[row.node] = &row;
    for (const SlurmNode& node : nodes) {
        // Only drains carrying this tool's prefix are considered; an administrator's drain is
        // never touched here.
        if (!node.drained() || !ours(node)) continue;
        const auto row = rows.find(node.name);
        std::string why;
        if (row == rows.end())
            why = "not in the fleet's view: no new figure to resume it on";
        else if (row->second->flagged)
            why = "still flagged (" + row->second->why + ")";
        else if (row->second->verdict == "no figure")
            why = "its records have no figure";
        else if (node.down())
            why = "down (" + node.state + ")";
        if (!why.empty()) {
            actions.left.push_back(node.name + ": stays drained: " + why);
            continue;
        }
        actions.commands.push_back({"update", "NodeName=" + node.name, "State=RESUME"});
    }
    return actions;
}

std::string shell_command(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        if (!text.empty()) text += ' ';
        // An empty word is never plain, so it is written as "".
        const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                   "0123456789_-+.,/:=%@[]") == std::string::npos;
        if (plain) {
            text += word;
            continue;
        }
        // KEY="value with spaces", as people write it for scontrol.
        const size_t equals = word.find('=');
        // The key keeps its '=', so Reason=a b becomes Reason="a b".
        const std::string key = equals != std::string::npos ? word.substr(0, equals + 1) : "";
        const std::string value = equals != std::string::npos ? word.substr(equals + 1) : word;
        // Double quotes are used only when the value has none of the characters the shell treats
        // specially inside them. Otherwise single quotes are used, with each ' written as '\'' so
        // that it's becomes 'it'\''s'.
        if (value.find_first_of("\"$`\\!") == std::string::npos) {
            text += key + "\"" + value + "\"";
            continue;
        }
        text += key + "'";
        for (char c : value) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += "'";
    }
    return text;
}

}  // namespace factorize
