/*
 * Renders one record's figures and a fleet's table as text in the Prometheus exposition format,
 * and writes such text to a file. Each metric is gathered in a Family, which keeps its samples as
 * text lines and adds the HELP and TYPE headers only once it has at least one sample. A figure
 * that is absent therefore drops its whole metric from the output rather than leaving an empty
 * header. node_exposition and fleet_exposition fill their families from a view or table, then join
 * them in a fixed order. label escapes each value before it goes between quotes.
 */
#include "present/prometheus.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "run/files.hpp"
#include "text/console.hpp"

namespace factorize {
namespace {

// One metric family: its HELP and TYPE once, then its samples.
class Family {
public:
    Family(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
    // Adds a sample; a missing or non-finite value is left out.
    void add(const std::optional<double>& value, const std::string& labels = "") {
        // Drops both an empty optional and a NaN or infinite value, so callers can pass any
        // optional figure without checking it first.
        if (!value || !std::isfinite(*value)) return;
        char number[32];
        // %.10g keeps ten significant digits and switches to exponent form only for very large or
        // small magnitudes. For example, a clock of 3.2e9 prints as 3200000000, and 1.5e-12 prints
        // as 1.5e-12. The 32-byte buffer holds any such rendering.
        snprintf(number, sizeof number, "%.10g", *value);
        // labels arrive already formatted as comma-joined name="value" pairs. The braces are added
        // only when there is at least one pair.
        samples_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    }
    // Returns the family, or "" when it has no sample.
    std::string text() const {
        // A family with no sample yields nothing, not even its headers.
        if (samples_.empty()) return "";
        // Every family is declared a gauge, whatever it counts.
        return "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " gauge\n" + samples_;
    }

private:
    std::string name_, help_, samples_;
};

// Builds one name="value" pair with the value escaped. Callers join several pairs with commas.
std::string label(const std::string& name, const std::string& value) {
    return name + "=\"" + label_value(value) + "\"";
}

}  // namespace

// Returns false exactly when write_whole_file returns a non-empty error string. Either outcome is
// reported on the console with the path or the error.
bool write_textfile(const std::string& path, const std::string& text) {
    const std::string error = write_whole_file(path, text, true);
    if (!error.empty()) {
        console().say("cannot write the figures for monitoring: " + error);
        return false;
    }
    console().say("figures for monitoring: " + path);
    return true;
}

// Escapes only backslash, double quote and newline, which is what a quoted label value needs. For
// example, C:\x becomes C:\\x and a"b becomes a\"b. All other bytes pass through unchanged.
std::string label_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string node_exposition(const RecordView& view) {
    Family kind("factorize_record_info", "What made the figures: a screen of the node or a whole run of the benchmark.");
    // An info-style metric: its value is always 1, and the information it carries is the kind
    // label.
    kind.add(1.0, label("kind", view.screen ? "screen" : "run"));
    Family valid("factorize_valid", "1 when the run's output verified (or the screen completed), else 0.");
    valid.add(view.valid ? 1.0 : 0.0);
    Family end("factorize_end_timestamp_seconds", "When the run or screen ended, in seconds since 1970.");
    end.add(view.end_unix_seconds);
    Family divider("factorize_divider_remainder_tests_per_second",
                   "Remainder tests a second on one core, by the CPU time the members got: the divider's figure.");
    divider.add(view.divider_rate);
    Family cycles("factorize_divider_cycles_per_remainder_test",
                  "The estimated clock over the divider's figure: cycles per remainder test.");
    cycles.add(cycles_result(view.divider_cycles));
    Family cycles_low("factorize_divider_cycles_per_remainder_test_low",
                      "The low end of the cycles' 95 % interval, from the clock's spread around the run.");
    Family cycles_high("factorize_divider_cycles_per_remainder_test_high",
                       "The high end of the cycles' 95 % interval, from the clock's spread around the run.");
    // Both interval ends are emitted only when cycles_result gives a central figure. This means
    // low and high never appear without the cycles value itself.
    if (cycles_result(view.divider_cycles)) {
        cycles_low.add(view.divider_cycles->low);
        cycles_high.add(view.divider_cycles->high);
    }
    Family wall("factorize_wall_clock_remainder_tests_per_second",
                "Remainder tests a second on one core by the wall clock: what a job got of the node.");
    wall.add(view.wall_clock_rate);
    Family clock("factorize_clock_hertz", "The cores' clock as estimated from a timed chain of dependent additions.");
    clock.add(view.clock_hz);
    Family elapsed("factorize_elapsed_seconds", "The run's elapsed time as the benchmark printed it, or the screen's.");
    elapsed.add(view.elapsed_seconds);
    Family span("factorize_time_account_span_seconds", "The span the time account covers.");
    Family parts("factorize_time_account_team_seconds",
                 "The team's time over the span by where it went, summed over the members.");
    // Parts are emitted in kTimeParts' order. A part missing from the account gets no sample
    // rather than a zero.
    if (view.account) {
        span.add(view.account->span_seconds);
        for (const TimePart& part : kTimeParts)
            if (const auto found = view.account->team_seconds.find(part.name); found != view.account->team_seconds.end())
                parts.add(found->second, label("part", part.name));
    }
    // The output order is this list's order, not the declaration order. Families with no sample
    // contribute nothing.
    std::string text;
    for (const Family* family :
         {&kind, &valid, &end, &divider, &cycles, &cycles_low, &cycles_high, &wall, &clock, &elapsed, &span, &parts})
        text += family->text();
    return text;
}

std::string fleet_exposition(const FleetTable& table) {
    Family nodes("factorize_fleet_nodes", "Nodes in the fleet's view.");
    Family flagged_nodes("factorize_fleet_flagged_nodes", "Nodes flagged: by their peers, their own past, or both.");
    Family tolerance("factorize_fleet_tolerance_ratio", "How far below its group's median a node is flagged.");
    Family screens("factorize_fleet_screens", "1 when the records are screens, 0 when they are whole runs.");
    Family group_divider("factorize_fleet_group_divider_median_remainder_tests_per_second",
                         "The median of the group's nodes' divider figures.");
    Family group_wall("factorize_fleet_group_wall_clock_median_remainder_tests_per_second",
                      "The median of the group's nodes' wall-clock figures.");
    Family divider("factorize_fleet_node_divider_remainder_tests_per_second",
                   "The node's divider figure: remainder tests a second on one core by CPU time.");
    Family change("factorize_fleet_node_divider_change_ratio", "The node's divider figure against its group's median, minus 1.");
    Family low("factorize_fleet_node_divider_change_low_ratio", "The low end of that change's 95 % interval.");
    Family high("factorize_fleet_node_divider_change_high_ratio", "The high end of that change's 95 % interval.");
    Family wall("factorize_fleet_node_wall_clock_change_ratio",
                "The node's wall-clock figure against its group's median, minus 1.");
    Family flagged("factorize_fleet_node_flagged",
                   "1 when the node is flagged, with the reason and the rule (peers, own_past, both) in one word each; "
                   "0 with reason and rule none.");
    Family sigmas("factorize_fleet_node_divider_robust_sigmas",
                  "How many robust standard deviations of its group's spread the node's divider lies below the median.");
    Family group_sigma("factorize_fleet_group_divider_robust_sigma_ratio",
                       "The group's robust spread of divider figures (1.4826 MAD over the median).");
    Family smallest_drop("factorize_fleet_group_peers_smallest_drop_ratio",
                         "How far below its group's median a node must lie for its peers to flag it.");
    Family peers_sigmas("factorize_fleet_peers_threshold_sigmas",
                        "Robust standard deviations below its group beyond which the peers flag a node.");
    Family runs("factorize_fleet_node_runs", "The node's records in the fleet's view.");
    Family past("factorize_fleet_node_own_past_change_ratio",
                "The node's divider figure on its latest date against its first (or the date asked for), minus 1.");
    // The number of flagged nodes is summed from each group's own flagged count rather than
    // counted over the nodes.
    size_t flagged_count = 0;
    for (const FleetGroup& group : table.groups) {
        const std::string labels = label("group", group.value);
        group_divider.add(group.divider_median, labels);
        group_wall.add(group.wall_clock_median, labels);
        group_sigma.add(group.divider_sigma, labels);
        smallest_drop.add(group.smallest_drop, labels);
        flagged_count += group.flagged;
    }
    for (const FleetNode& node : table.nodes) {
        // Each node sample carries both its node and its group label, so two nodes with the same
        // name in different groups stay distinct series.
        const std::string labels = label("node", node.node) + "," + label("group", node.group);
        divider.add(node.divider, labels);
        change.add(node.divider_change, labels);
        // The change's interval ends are emitted only when node.interval is set. If that flag is
        // clear, the node's low and high fields are ignored.
        if (node.interval) {
            low.add(node.divider_low, labels);
            high.add(node.divider_high, labels);
        }
        wall.add(node.wall_clock_change, labels);
        // The flagged metric has a sample for every node, whether flagged or not. Reason and rule
        // read none for an unflagged node, even when its fields hold text, and also for a flagged
        // node whose field is empty. This keeps the same label names on every sample.
        flagged.add(node.flagged ? 1.0 : 0.0,
                    labels + "," + label("reason", node.flagged && !node.reason.empty() ? node.reason : "none") + "," +
                        label("rule", node.flagged && !node.rule.empty() ? node.rule : "none"));
        sigmas.add(node.divider_sigmas, labels);
        runs.add(static_cast<double>(node.runs), labels);
        // The own-past change appears only for nodes that have a history.
        if (node.history) past.add(node.history->change, labels);
    }
    nodes.add(static_cast<double>(table.nodes.size()));
    flagged_nodes.add(static_cast<double>(flagged_count));
    tolerance.add(table.tolerance);
    screens.add(table.screens ? 1.0 : 0.0);
    // The peers' threshold is emitted only when the table was judged.
    if (table.judged) peers_sigmas.add(table.peers_sigmas);
    std::string text;
    // peers_sigmas is placed right after tolerance here, next to the other fleet-wide figures,
    // although it was declared among the group families.
    for (const Family* family : {&nodes, &flagged_nodes, &tolerance, &peers_sigmas, &screens, &group_divider, &group_wall,
                                 &group_sigma, &smallest_drop, &divider, &change, &low, &high, &sigmas, &wall, &flagged,
                                 &runs, &past})
        text += family->text();
    return text;
}

}  // namespace factorize
