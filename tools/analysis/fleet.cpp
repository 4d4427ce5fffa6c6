#include "analysis/fleet.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "model/statistics.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

using nlohmann::json;

// The nodes' figures are worked out on this many threads at most.
constexpr size_t kMostWorkers = 8;

// Returns the UTC date a run ended, YYYY-MM-DD, or "" where not known.
std::string date_of(const FleetRun& run) { return utc_date(run.view.end_unix_seconds); }

// Returns the runs' samples, one run a side's run, where every run has them.
SideSamples side_of(const std::vector<const FleetRun*>& runs) {
    SideSamples side;
    for (const FleetRun* run : runs)
        if (!run->view.samples.empty()) side.push_back(run->view.samples.front());
    return side.size() == runs.size() ? side : SideSamples{};
}

// Says whether a run has per-number samples, loaded or kept apart.
bool sampled(const FleetRun& run) { return !run.view.samples.empty() || run.view.samples_apart; }

// Returns the divider's figure of runs: their numbers' mean, runs
// resampled, else the median of their figures.
std::optional<double> divider_of(const std::vector<const FleetRun*>& runs, std::optional<RateInterval>* interval) {
    if (!interval) {
        // The bootstrap only where the interval is wanted: a date's figure
        // is the mean of its runs' means, and a run whose samples are kept
        // apart has its mean as its divider's figure.
        if (!runs.empty() && std::all_of(runs.begin(), runs.end(), [](const FleetRun* r) { return sampled(*r); })) {
            double sum = 0;
            for (const FleetRun* run : runs)
                sum += run->view.samples.empty() ? *run->view.divider_rate : *typical_rate(run->view.samples);
            return sum / static_cast<double>(runs.size());
        }
    } else if (const SideSamples side = side_of(runs); !side.empty()) {
        *interval = typical_interval(side);
        if (*interval) return (*interval)->rate;
    }
    std::vector<double> figures;
    for (const FleetRun* run : runs)
        if (run->view.divider_rate) figures.push_back(*run->view.divider_rate);
    return median(figures);
}

// Returns a node's history from its runs by date (oldest first), set
// against the date since, or its first: nothing with fewer than two dates.
std::optional<FleetHistory> history_of(const std::map<std::string, std::vector<const FleetRun*>>& by_date,
                                       const std::string& since) {
    if (by_date.size() < 2 || by_date.begin()->first.empty()) return std::nullopt;
    // The base: the last date on or before since, else the first.
    auto base = by_date.begin();
    if (!since.empty())
        for (auto it = by_date.begin(); it != by_date.end() && it->first <= since; ++it) base = it;
    const auto latest = std::prev(by_date.end());
    if (base == latest) return std::nullopt;
    FleetHistory h;
    h.since = base->first;
    h.latest = latest->first;
    const std::optional<double> base_divider = divider_of(base->second, nullptr);
    for (const auto& [date, runs] : by_date) {
        FleetDate d{date, runs.size(), divider_of(runs, nullptr), std::nullopt};
        if (d.divider && base_divider && *base_divider > 0) d.change = *d.divider / *base_divider - 1;
        h.dates.push_back(d);
    }
    const SideSamples a = side_of(base->second), b = side_of(latest->second);
    if (!a.empty() && !b.empty())
        if (const std::optional<Change> c = change_between(a, b)) {
            h.change = c->estimate;
            h.low = c->low;
            h.high = c->high;
        }
    if (!h.change) h.change = h.dates.back().change;
    return h;
}

// Returns the node's two figures and its clock from its runs: those of its
// latest date where it has several; and its history.
FleetNode node_of(const std::string& name, const std::vector<const FleetRun*>& all, const std::string& since) {
    std::map<std::string, std::vector<const FleetRun*>> by_date;
    for (const FleetRun* run : all) by_date[date_of(*run)].push_back(run);
    // Undated records cannot be placed in time: one sample with the rest.
    const std::vector<const FleetRun*>& runs = by_date.count("") ? all : std::prev(by_date.end())->second;
    FleetNode node;
    node.node = name;
    node.group = runs.front()->group;
    node.runs = all.size();
    if (!by_date.count("")) node.history = history_of(by_date, since);
    std::vector<double> wall_clock_rates, clocks;
    double clock_low = 0, clock_high = 0;
    node.by_cpu_time = true;
    for (const FleetRun* run : runs) {
        const RecordView& view = run->view;
        node.by_cpu_time = node.by_cpu_time && view.by_cpu_time;
        if (view.wall_clock_rate) wall_clock_rates.push_back(*view.wall_clock_rate);
        if (view.clock_hz) clocks.push_back(*view.clock_hz);
        if (view.clock_low_hz > 0) clock_low = clock_low > 0 ? std::min(clock_low, view.clock_low_hz) : view.clock_low_hz;
        clock_high = std::max(clock_high, view.clock_high_hz);
    }
    node.divider = divider_of(runs, &node.interval);
    node.wall_clock_rate = median(wall_clock_rates);
    node.clock_hz = median(clocks);
    if (node.clock_hz)
        node.cycles = cycles_within(*node.clock_hz, clock_low, clock_high, node.divider,
                                    published_divider_floor(runs.front()->view.vendor));
    if (node.divider && *node.divider > 0 && node.wall_clock_rate) node.share = *node.wall_clock_rate / *node.divider;
    if (!by_date.count("")) node.date = std::prev(by_date.end())->first;
    return node;
}

// Returns why a node's team got less CPU than its peers', from the time
// account of its first run that has one; code receives it in one word.
std::string why_less_cpu(const FleetNodeFigures& figures, std::string& code) {
    code = "no_account";
    if (!figures.account) return "no time account in its records to say why";
    const AccountCpus& cpus = *figures.account;
    std::string text = "the team got " + fixed(cpus.got, 2) + " CPUs" +
                       (figures.team ? " for " + plural(*figures.team, "member", "members") : "");
    const TimePart* most = largest_outside_cause(cpus);
    if (!most) {
        code = "own_members";
        return text + ": " + time_part(&TimeParts::idle).because;
    }
    const double most_taken = cpus.taken.at(most->name);
    code = most->outside;
    text += ": " + std::string(most->because) + " (" + fixed(most_taken, 2) + " CPUs' worth)";
    if (most->seconds == &TimeParts::throttled && figures.quota_text) text += ", " + *figures.quota_text;
    return text;
}

// Returns whether a change against the group lies beyond what its spread
// makes of chance: beyond sigmas of its robust σ. Any change does where the
// spread was not measured (too few nodes) or is nil (nodes alike).
bool beyond_spread(double change, const std::optional<double>& sigma, double sigmas) {
    return !sigma || *sigma <= 0 || std::fabs(change) >= sigmas * *sigma;
}

// Returns a node's own past as flagged_by says it: "own past: 8.00 % slower
// [10.40 % 5.50 %] than on 2026-11-13, on 2026-12-13".
std::string own_past_words(const FleetHistory& h) {
    return "own past: " + percent(-*h.change, 2) + " slower" +
           (h.low && h.high ? " [" + percent(-*h.high, 2) + " " + percent(-*h.low, 2) + "]" : "") + " than on " +
           h.since + ", on " + h.latest;
}

// Sets a node's changes against its group's medians, its verdict and why,
// which rule flagged it and how far beyond its bound.
void judge(FleetNode& node, const FleetGroup& group, const FleetNodeFigures& runs, double tolerance,
           double sigmas) {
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
        if (group.divider_sigma && *group.divider_sigma > 0)
            node.divider_sigmas = -*node.divider_change / *group.divider_sigma;
        const bool outlier = beyond_spread(*node.divider_change, group.divider_sigma, sigmas);
        divider_slower = *node.divider_high < -tolerance && outlier;
        divider_faster = *node.divider_low > tolerance && outlier;
    }
    if (node.wall_clock_rate && group.wall_clock_median && *group.wall_clock_median > 0)
        node.wall_clock_change = *node.wall_clock_rate / *group.wall_clock_median - 1;
    // What a job got is judged on the node's share of its own divider, which
    // a processor binned slow does not move; the wall clock's figure alone
    // where the node has no divider's.
    const std::optional<double> got = node.share_change ? node.share_change : node.wall_clock_change;
    const std::optional<double> got_sigma = node.share_change ? group.share_sigma : std::nullopt;
    const bool got_outlier = got && beyond_spread(*got, got_sigma, sigmas);
    const bool wall_clock_slower = got && *got < -tolerance && got_outlier;
    const bool wall_clock_faster = got && *got > tolerance && got_outlier;
    if (!node.divider && !node.wall_clock_rate) {
        node.verdict = "no figure";
        node.why = "its records have no per-core rate";
        node.reason = "no_figure";
        return;
    }
    const std::string on = node.date.empty() ? "" : ", on " + node.date;
    std::string by_peers;
    if (divider_slower) {
        node.verdict = "slower";
        node.why = "the divider itself";
        node.reason = "divider";
        if (node.clock_hz && group.clock_median)
            node.why += *node.clock_hz < *group.clock_median * (1 - tolerance / 2)
                            ? ": its clock " + ghz(*node.clock_hz) + " against the group's " + ghz(*group.clock_median)
                            : ", at the group's clock (" + ghz(*node.clock_hz) + ")";
        by_peers = "peers: divider " + percent(-*node.divider_change, 2) + " below the group's median" +
                   (node.divider_sigmas ? ", " + fixed(*node.divider_sigmas, 1) + " σ of its spread" : "") +
                   " (flagged from " + percent(group.smallest_drop, 2) + ")";
        // A job slower still than its divider also got less of the node.
        if (wall_clock_slower) {
            std::string also;
            node.why += "; and a job got less of the node: " + why_less_cpu(runs, also);
        }
    } else if (wall_clock_slower) {
        node.verdict = "slower";
        node.why = "a job got less of the node: " + why_less_cpu(runs, node.reason);
        by_peers = "peers: a job got " + percent(-*got, 2) + " less of the node than the group's median";
    } else if (divider_faster || wall_clock_faster) {
        node.verdict = "faster";
        node.why = divider_faster ? "the divider itself" : "a job got more of the node than its peers did";
    } else {
        node.verdict = "in line";
    }
    if (!by_peers.empty()) {
        node.rule = "peers";
        node.flagged_by = by_peers + on;
    }
    // Against its own past: a node that lost as much as its peers did is in
    // line with them, and slower all the same. The estimate beyond the
    // tolerance, and the loss shown: its interval wholly below no change.
    if (const std::optional<FleetHistory>& h = node.history; h && h->change) {
        if (*h->change < -tolerance && (!h->high || *h->high < 0)) {
            const std::string past =
                "slower than its own past: " + percent(*h->change, 2, true) +
                (h->low && h->high ? " [" + percent(*h->low, 2, true) + " " + percent(*h->high, 2, true) + "]" : "") +
                " since " + h->since;
            if (node.verdict == "slower") {
                node.why += "; and " + past;
                node.rule = "both";
                node.flagged_by += "; " + own_past_words(*h);
            } else {
                node.verdict = "slower";
                node.why = past + (node.divider_change && std::fabs(*node.divider_change) <= tolerance
                                       ? ", while its group moved with it"
                                       : "");
                node.reason = "own_past";
                node.rule = "own_past";
                node.flagged_by = own_past_words(*h);
            }
        }
    }
    node.flagged = node.verdict == "slower";
}

// The worst of a node's two changes, for the order of the flagged.
double worst_change(const FleetNode& node) {
    double worst = 0;
    if (node.divider_change) worst = std::min(worst, *node.divider_change);
    if (node.wall_clock_change) worst = std::min(worst, *node.wall_clock_change);
    if (node.history && node.history->change) worst = std::min(worst, *node.history->change);
    return worst;
}

}  // namespace

std::vector<size_t> runs_resampled(const std::vector<const FleetRun*>& runs, const std::string& since) {
    std::map<std::string, std::vector<size_t>> by_date;
    for (size_t i = 0; i < runs.size(); ++i) by_date[date_of(*runs[i])].push_back(i);
    if (by_date.count("")) {  // undated records: every run is one sample
        std::vector<size_t> all(runs.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        return all;
    }
    // The latest date's, and the base date's as history_of picks it.
    std::vector<size_t> wanted = std::prev(by_date.end())->second;
    if (by_date.size() >= 2) {
        auto base = by_date.begin();
        if (!since.empty())
            for (auto it = by_date.begin(); it != by_date.end() && it->first <= since; ++it) base = it;
        if (base != std::prev(by_date.end())) wanted.insert(wanted.end(), base->second.begin(), base->second.end());
    }
    std::sort(wanted.begin(), wanted.end());
    return wanted;
}

FleetNodeFigures fleet_node_figures(const std::string& name, const std::vector<const FleetRun*>& runs,
                                    const std::string& since) {
    FleetNodeFigures figures;
    figures.node = node_of(name, runs, since);
    for (const FleetRun* run : runs) {
        figures.builds.emplace(run->view.build, run->view.build_brief);
        if (!figures.account && run->view.account) {
            figures.account = run->view.account;
            figures.team = run->view.team;
            figures.quota_text = run->view.quota_text;
        }
    }
    return figures;
}

std::vector<FleetNodeFigures> fleet_nodes_figures(
    const std::vector<std::pair<std::string, const std::vector<const FleetRun*>*>>& nodes, const std::string& since) {
    // Each node's bootstrap is its own (a fixed seed): the nodes are worked
    // out on every CPU, the same figures in the same order.
    std::vector<FleetNodeFigures> figures(nodes.size());
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers);
    auto work = [&](size_t first) {
        for (size_t i = first; i < nodes.size(); i += workers)
            figures[i] = fleet_node_figures(nodes[i].first, *nodes[i].second, since);
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers && w < nodes.size(); ++w) threads.emplace_back(work, w);
    work(0);
    for (std::thread& t : threads) t.join();
    return figures;
}

NodeHistory node_history_of(const std::string& name, const std::vector<const FleetRun*>& runs, const std::string& since) {
    NodeHistory history;
    history.node = name;
    if (runs.empty()) return history;
    history.group = runs.front()->group;
    history.screens = runs.front()->view.screen;
    std::map<std::string, std::vector<const FleetRun*>> by_date;
    for (const FleetRun* run : runs) by_date[date_of(*run)].push_back(run);
    // The base: the last date on or before since, else the first date.
    auto base = by_date.begin();
    if (base->first.empty() && by_date.size() > 1) ++base;
    if (!since.empty())
        for (auto it = base; it != by_date.end() && it->first <= since; ++it) base = it;
    history.since = base->first;
    const SideSamples base_side = side_of(base->second);
    const std::optional<double> base_divider = divider_of(base->second, nullptr);
    for (const auto& [date, date_runs] : by_date) {
        NodeHistoryDate d;
        d.date = date;
        d.runs = date_runs.size();
        std::optional<RateInterval> interval;
        d.divider = divider_of(date_runs, &interval);
        if (interval) d.low = interval->low, d.high = interval->high;
        if (date.empty()) {
            history.dates.push_back(d);
            continue;
        }
        if (d.divider && base_divider && *base_divider > 0) d.change = *d.divider / *base_divider - 1;
        const SideSamples side = side_of(date_runs);
        if (date != base->first && !base_side.empty() && !side.empty())
            if (const std::optional<Change> c = change_between(base_side, side)) {
                d.change = c->estimate;
                d.change_low = c->low;
                d.change_high = c->high;
            }
        history.dates.push_back(d);
    }
    return history;
}

std::vector<std::pair<std::string, std::vector<size_t>>> runs_by_node(const std::vector<FleetRun>& runs) {
    // One node a name; a record whose node is not known is a node of its
    // own, however its file is named, shown by its name.
    std::map<std::pair<bool, std::string>, std::vector<size_t>> by_node;
    for (size_t i = 0; i < runs.size(); ++i)
        by_node[runs[i].view.node ? std::make_pair(true, *runs[i].view.node) : std::make_pair(false, runs[i].file)]
            .push_back(i);
    std::vector<std::pair<std::string, std::vector<size_t>>> nodes;
    for (auto& [key, indices] : by_node)
        nodes.emplace_back(key.first ? key.second : runs[indices.front()].view.name, std::move(indices));
    return nodes;
}

FleetTable fleet_of(const std::vector<FleetRun>& runs, const std::string& field, double tolerance,
                    const std::string& since) {
    const std::vector<std::pair<std::string, std::vector<size_t>>> by_node = runs_by_node(runs);
    std::vector<std::vector<const FleetRun*>> pointers(by_node.size());
    std::vector<std::pair<std::string, const std::vector<const FleetRun*>*>> keys;
    for (size_t n = 0; n < by_node.size(); ++n) {
        for (size_t i : by_node[n].second) pointers[n].push_back(&runs[i]);
        keys.emplace_back(by_node[n].first, &pointers[n]);
    }
    std::vector<FleetNodeFigures> nodes = fleet_nodes_figures(keys, since);
    return fleet_of_nodes(std::move(nodes), !runs.empty() && runs.front().view.screen, field, tolerance, since);
}

FleetTable fleet_of_nodes(std::vector<FleetNodeFigures> figures, bool screens, const std::string& field,
                          double tolerance, const std::string& since) {
    FleetTable table;
    table.field = clean(field);
    table.since = since;
    table.screens = screens;
    table.tolerance = tolerance;
    std::map<std::string, std::vector<size_t>> by_group;
    table.nodes.resize(figures.size());
    for (size_t i = 0; i < figures.size(); ++i) {
        table.nodes[i] = std::move(figures[i].node);
        table.histories = table.histories || table.nodes[i].history.has_value();
        by_group[table.nodes[i].group].push_back(i);
    }
    // Each group's medians and spreads first: the peers' bound depends on
    // how many nodes of the whole fleet are judged against a spread.
    std::vector<std::pair<FleetGroup, const std::vector<size_t>*>> groups;
    for (const auto& [value, members] : by_group) {
        FleetGroup group;
        group.value = value;
        group.nodes = members.size();
        std::vector<double> dividers, wall_clock_rates, clocks, shares;
        for (size_t i : members) {
            const FleetNode& n = table.nodes[i];
            if (n.divider) dividers.push_back(*n.divider);
            if (n.wall_clock_rate) wall_clock_rates.push_back(*n.wall_clock_rate);
            if (n.clock_hz) clocks.push_back(*n.clock_hz);
            if (n.share) shares.push_back(*n.share);
        }
        group.divider_median = median(dividers);
        group.wall_clock_median = median(wall_clock_rates);
        group.clock_median = median(clocks);
        if (dividers.size() > 1 && group.divider_median && *group.divider_median > 0) {
            const auto [low, high] = std::minmax_element(dividers.begin(), dividers.end());
            group.spread = (*high - *low) / *group.divider_median;
        }
        if (dividers.size() >= kFewestNodesForSpread) group.divider_sigma = relative_robust_sigma(dividers);
        if (shares.size() >= kFewestNodesForSpread) group.share_sigma = relative_robust_sigma(shares);
        if (const std::optional<double> m = median(shares); m && *m > 0)
            for (size_t i : members)
                if (FleetNode& n = table.nodes[i]; n.share) n.share_change = *n.share / *m - 1;
        // Builds that differ are no peers: a different build is not a
        // slower divider.
        std::map<std::string, std::string> builds;  // identity -> brief
        for (size_t i : members) builds.insert(figures[i].builds.begin(), figures[i].builds.end());
        if (builds.size() > 1) {
            std::set<std::string> briefs;
            for (const auto& [identity, brief] : builds) briefs.insert(brief);
            group.not_alike = "build: " + std::to_string(builds.size()) + " builds (";
            bool first = true;
            for (const std::string& brief : briefs) group.not_alike += (first ? "" : "; ") + brief, first = false;
            group.not_alike += ")";
        }
        if (group.not_alike.empty() && group.divider_sigma) table.judged += members.size();
        groups.emplace_back(group, &members);
    }
    // Every node judged against a spread is a test: the bound grows with
    // their number, so that the fleet's chance of one false flag stays put.
    table.peers_sigmas =
        normal_upper_quantile(kFleetFalseFlagChance / static_cast<double>(std::max<size_t>(table.judged, 1)));
    for (auto& [group, members] : groups) {
        if (group.divider_sigma) group.smallest_drop = std::max(tolerance, table.peers_sigmas * *group.divider_sigma);
        else group.smallest_drop = tolerance;
        if (group.not_alike.empty() && group.smallest_drop > tolerance)
            group.peers_note = "its nodes spread " + percent(*group.divider_sigma, 2) + " (robust σ), too wide for " +
                               percent(tolerance) + ": its peers flag only a node more than " +
                               percent(group.smallest_drop, 1) + " below their median (" +
                               fixed(table.peers_sigmas, 2) +
                               " σ), and cannot tell a slower node within that from one binned slow; records of an "
                               "earlier date would, each node against its own past";
        for (size_t i : *members) {
            judge(table.nodes[i], group, figures[i], tolerance, table.peers_sigmas);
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
