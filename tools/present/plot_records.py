#!/usr/bin/env python3
"""Draws the pictures of factorize_ZOVE records from the figures factorize_check works out of them.

For each record: NAME-progress (each member's cumulative remainder tests
against time, beside the line the cost model and the measured rate predict)
NAME-rate (the per-core rate number by number, per member, smoothed, with
its median) and NAME-time (where each member's time went by cause, from the
record's time account, and the team's as one bar). For several records: comparison (per-core rate and cycles per
remainder test as bars with the rate's spread, labelled by what differs).
With a plan (`factorize_check plot --plan`): plan (predicted elapsed time
and split efficiency against team size, measured runs as points).
For a fleet (from `factorize_check fleet --out`): fleet (each group's nodes
against the group's median, the flagged marked and named).

Every picture is written as SVG and PNG, 1200 pixels wide. A record without
a timeline gives the pictures it can.

The script only draws. factorize_check reads and checks the records and
hands over, in a figures file, every series and figure a picture shows:
the titles and labels, each member's progress with its predicted finishes,
the per-number rates with their rolling median, the time account as bars
with the words of each part, the divider's figure with its interval and
cycles, the fleet, a node's history, the plan's rows and points, or why a
record cannot give a picture. The script opens no record. factorize_check runs it through a
Python that has matplotlib:

    python3 tools/present/plot_records.py --out DIR --figures FIGURES.json --results RESULTS

Each picture's outcome is appended to RESULTS as one JSON line as soon as
it is known: drawn (with its files), no data (the record cannot give it,
with the reason) or failed (with the reason); factorize_check says them.
Exit status: 0 when every picture asked for was drawn or has no data, 2
when one failed or a file was refused.
"""

import argparse
import json
import math
import os
import signal
import sys
import textwrap

WIDTH_INCHES, HEIGHT_INCHES, DPI = 12.0, 6.75, 100  # 1200 x 675 pixels
# Okabe and Ito's palette, which readers with colour-blindness can tell apart.
PALETTE = ["#0072B2", "#E69F00", "#009E73", "#D55E00", "#CC79A7", "#56B4E9", "#F0E442", "#000000"]


class CannotDraw(Exception):
    """A picture that this record cannot give, with the reason."""


# ---------------------------------------------------------------- reading


def load_json(path):
    """Returns (the figures, None) or (None, why they cannot be read)."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8")), None
    except OSError as e:
        return None, "cannot be read: " + (e.strerror or str(e))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None, "not JSON"


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def shown(text):
    """Returns text for a message: printable, on one line."""
    return "".join(c if c.isprintable() else "?" for c in str(text))


# ---------------------------------------------------------------- drawing


def new_figure(plt, title, ncols=1):
    fig, axes = plt.subplots(1, ncols, figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    fig.suptitle(title, fontsize=15)
    return fig, axes


def colour(i):
    return PALETTE[i % len(PALETTE)]


def time_unit(longest_seconds):
    """Returns (seconds per unit, name) that suits times up to longest_seconds."""
    if longest_seconds < 180:
        return 1.0, "seconds"
    if longest_seconds < 3 * 3600:
        return 60.0, "minutes"
    return 3600.0, "hours"


def count_unit(largest):
    """Returns (scale, name) that shows counts up to largest with few digits."""
    for power in (12, 9, 6, 3):
        if largest >= 10 ** power:
            return 10.0 ** power, "10^%d" % power
    return 1.0, ""


# Beyond this many members a picture draws their spread, not each member.
MOST_MEMBERS_DRAWN = 8


def legend_outside(fig, ax, **options):
    """Puts the legend to the right of the axes, where it covers no data."""
    fig.subplots_adjust(left=0.07, right=0.74)
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize=10, **options)


def progress_figure(plt, given):
    progress = given["progress"]
    if progress is None:
        raise CannotDraw(given["progress_why"])
    members = {m["member"]: m for m in progress["members"]}
    start = progress["start"]
    rate = progress["model_rate"]
    got = progress["got"]
    fig, ax = new_figure(plt, "Progress of each member: " + given["title"])
    ends = [max(m["seconds"][-1] for m in members.values())]
    largest = max(m["tests"][-1] for m in members.values())
    for m in members.values():
        for end in (m["predicted_end"], m["predicted_end_at_cpu_got"]):
            if is_number(end):
                ends.append(end)
                largest = max(largest, m["block"])
    seconds, time_name = time_unit(max(ends))
    scale, count_name = count_unit(largest)

    def draw_member(member, c, label, width=1.6):
        m = members[member]
        xs = [t / seconds for t in m["seconds"]]
        ys = [n / scale for n in m["tests"]]
        ax.step(xs, ys, where="post", color=c, linewidth=width, label=label)
        ax.plot([xs[-1]], [ys[-1]], marker="o", color=c, markersize=7)
        for end, style in ((m["predicted_end"], "--"), (m["predicted_end_at_cpu_got"], ":")):
            if is_number(end):
                ax.plot([start / seconds, end / seconds], [0, m["block"] / scale], color=c, linestyle=style,
                        linewidth=1.0, alpha=0.8)

    if len(members) <= MOST_MEMBERS_DRAWN:
        for member in sorted(members):
            draw_member(member, colour(member), "member %d" % member)
    else:
        # The spread: every member thin and grey, then the one that finished
        # first, the median one and the last, which sets the elapsed time.
        by_finish = progress["by_finish"]
        for member in by_finish:
            m = members[member]
            ax.step([t / seconds for t in m["seconds"]], [n / scale for n in m["tests"]], where="post",
                    color="#999999", linewidth=0.6, alpha=0.5)
        ax.plot([], [], color="#999999", linewidth=0.6, label="each of %d members" % len(members))
        fastest, middle, slowest = by_finish[0], by_finish[len(by_finish) // 2], by_finish[-1]
        draw_member(fastest, PALETTE[2], "first to finish: member %d" % fastest)
        draw_member(middle, PALETTE[0], "median finish: member %d" % middle)
        draw_member(slowest, PALETTE[3], "slowest: member %d" % slowest, width=2.4)
        m = members[slowest]
        ax.annotate("slowest (member %d)" % slowest, (m["seconds"][-1] / seconds, m["tests"][-1] / scale),
                    textcoords="offset points", xytext=(-10, 10), ha="right", fontsize=10, color=PALETTE[3])
    if is_number(rate) and rate > 0:
        ax.plot([], [], color="grey", linestyle="--",
                label="predicted: cost model at %.3g\ntests/s per core, cores shared" % rate)
    if got is not None:
        ax.plot([], [], color="grey", linestyle=":",
                label="predicted at the CPU the team got:\n%.0f %% of its time with work" % (100 * got["share"]))
    ax.plot([], [], color="grey", marker="o", linestyle="none", label="member's finish")
    ax.set_xlabel("time since the start (%s)" % time_name)
    ax.set_ylabel("remainder tests done" + (" (%s)" % count_name if count_name else ""))
    ax.grid(True, alpha=0.3)
    legend_outside(fig, ax)
    return fig


def rate_figure(plt, given):
    rates = given["rates"]
    if rates is None:
        raise CannotDraw(given["rates_why"])
    members = rates["members"]
    fig, ax = new_figure(plt, "Per-core division rate over the run: " + given["title"])
    seconds, time_name = time_unit(max(max(m["seconds"]) for m in members))
    if len(members) <= MOST_MEMBERS_DRAWN:
        for m in members:
            ax.plot([t / seconds for t in m["seconds"]], [r / 1e8 for r in m["rate"]], linestyle="none", marker=".",
                    markersize=5, color=colour(m["member"]), alpha=0.7, label="member %d" % m["member"])
    else:
        ax.plot([t / seconds for m in members for t in m["seconds"]], [r / 1e8 for m in members for r in m["rate"]],
                linestyle="none", marker=".", markersize=3, color=PALETTE[0], alpha=0.4,
                label="numbers of %d members" % len(members))
    smooth = rates["smoothed"]
    ax.plot([t / seconds for t in smooth["seconds"]], [r / 1e8 for r in smooth["rate"]], color="black", linewidth=2,
            label="smoothed (median of 15)")
    median_rate = rates["median"]
    if is_number(median_rate):
        ax.axhline(median_rate / 1e8, color="#D55E00", linestyle="--", linewidth=1.5,
                   label="median %.4g tests/s" % median_rate)
    trend = rates["trend"]
    if is_number(trend):
        ax.plot([], [], linestyle="none", label="trend, last quarter\nagainst first: %+.2f %%" % (100 * trend))
    ax.set_xlabel("time since the start (%s)" % time_name)
    ax.set_ylabel("per-core rate (10^8 remainder tests/s)")
    ax.grid(True, alpha=0.3)
    legend_outside(fig, ax)
    return fig


MOST_MEMBERS_LABELLED = 32
# Characters a line of the legend beside the axes holds.
LEGEND_WIDTH = 30


def time_figure(plt, given):
    account = given["time"]
    if account is None:
        raise CannotDraw(given["time_why"])
    bars = account["bars"]
    labels = ["team (mean)" if bar["member"] is None else
              "member %d" % bar["member"] if len(bars) <= MOST_MEMBERS_LABELLED + 1 else "" for bar in bars]
    fig, ax = new_figure(plt, "Where the time went: " + given["title"])
    lefts = [0.0] * len(bars)
    height = 0.8 if len(bars) <= MOST_MEMBERS_LABELLED + 1 else 1.0
    for index, part in enumerate(account["parts"]):
        widths = [bar["seconds"][index] for bar in bars]
        if not any(w > 0 for w in widths):
            continue
        ax.barh(range(len(bars)), widths, left=lefts, height=height, color=PALETTE[index % len(PALETTE)],
                label=textwrap.fill(part["words"], LEGEND_WIDTH))
        lefts = [left + w for left, w in zip(lefts, widths)]
    if len(bars) > MOST_MEMBERS_LABELLED + 1:
        ax.set_yticks([len(bars) - 1])
        ax.set_yticklabels([labels[-1]])
        ax.set_ylabel("%d members, member 0 at the bottom" % (len(bars) - 1))
    else:
        ax.set_yticks(range(len(bars)))
        ax.set_yticklabels(labels)
    span = account["span"]
    if is_number(span):
        ax.axvline(span, color="black", linewidth=1, linestyle="--", label="the span, %.2f s" % span)
    ax.set_xlabel("seconds, banner to the last member's last line")
    ax.grid(True, axis="x", alpha=0.3)
    legend_outside(fig, ax)
    fig.subplots_adjust(left=0.12)  # room for the bars' names
    return fig


# Beyond this many records the comparison's labels are slanted.
MOST_LABELS_UPRIGHT = 4


def comparison_figure(plt, entries):
    """Bars: each record's divider figure (the mean of the numbers' per-core
    rates) with its 95 % interval and its cycles per remainder test with the
    interval the clock's spread gives them, under its label: all as
    factorize_check worked them out."""
    rates, lows, highs, cycles, cycles_below, cycles_above, labels = [], [], [], [], [], [], []
    for given in entries:
        divider = given["divider"]
        rate, low, high, cycle = divider["rate"], divider["low"], divider["high"], divider["cycles"]
        if not is_number(rate) or rate <= 0:
            raise CannotDraw("%s has no per-core rate" % shown(given["stem"]))
        rates.append(rate / 1e8)
        lows.append((rate - low) / 1e8 if is_number(low) else 0.0)
        highs.append((high - rate) / 1e8 if is_number(high) else 0.0)
        cycles.append(cycle if is_number(cycle) else float("nan"))
        cycle_low, cycle_high = divider.get("cycles_low"), divider.get("cycles_high")
        cycles_below.append(cycle - cycle_low if is_number(cycle) and is_number(cycle_low) else 0.0)
        cycles_above.append(cycle_high - cycle if is_number(cycle) and is_number(cycle_high) else 0.0)
        labels.append(given["label"])
    fig, (left, right) = new_figure(plt, "Comparison of %d runs" % len(rates), ncols=2)
    positions = list(range(len(rates)))
    left.bar(positions, rates, yerr=[lows, highs], capsize=6, color=[colour(i) for i in positions],
             label="per-core rate")
    left.set_ylabel("per-core rate (10^8 remainder tests/s)")
    left.set_title("Divider: mean of the numbers' per-core rates\n(bars: its 95 % interval)")
    right.bar(positions, cycles, yerr=[cycles_below, cycles_above], capsize=6, color=[colour(i) for i in positions],
              label="cycles per remainder test")
    right.set_ylabel("cycles per remainder test")
    right.set_title("Cycles per remainder test\n(estimated clock / per-core rate; bars: the clock's spread)")
    # A few labels stand upright in lines; more lie slanted on one line
    # each, smaller as they grow in number, so that none covers another.
    many = len(labels) > MOST_LABELS_UPRIGHT
    if many:
        labels = [label.replace(",\n", ", ") for label in labels]
    for ax in (left, right):
        ax.set_xticks(positions)
        if many:
            ax.set_xticklabels(labels, fontsize=max(5, 9 - len(labels) // 8), rotation=40, ha="right",
                               rotation_mode="anchor")
        else:
            ax.set_xticklabels(labels, fontsize=9)
        ax.grid(True, axis="y", alpha=0.3)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    return fig


# Beyond this many flagged nodes only the worst are named in the picture.
MOST_NODES_NAMED = 12
RULE_WORDS = {"peers": "peers", "own_past": "own past", "both": "peers and own past"}


def flagged_name(node):
    """A flagged node's name with the rule that flagged it: "cn03 (peers)"."""
    rule = RULE_WORDS.get(node.get("rule"))
    return "%s (%s)" % (node["node"], rule) if rule else node["node"]


def fleet_figure(plt, fleet):
    """Each group's nodes as points: the divider's figure against the
    group's median (with its 95 % interval) and the wall clock's; the
    flagged marked and the worst of them named, as factorize_check fleet
    worked them out."""
    groups = [g["value"] for g in fleet["groups"]]
    if not groups:
        raise CannotDraw("the fleet has no group")
    column = {value: i for i, value in enumerate(groups)}
    tolerance = 100 * fleet["tolerance"]
    def count(n, one, many):
        return "%d %s" % (n, one if n == 1 else many)

    title = "Fleet: %s in %s, %d flagged" % (count(len(fleet["nodes"]), "node", "nodes"),
                                              count(len(groups), "group", "groups"),
                                              sum(g["flagged"] for g in fleet["groups"]))
    if fleet.get("screens"):
        title += " (screens, not runs of the benchmark)"
    fig, ax = new_figure(plt, title)
    placed = {}
    named = 0
    for node in fleet["nodes"]:  # the flagged first, worst first
        x0 = column[node["group"]]
        k = placed.get(x0, 0)
        placed[x0] = k + 1
        # Spread a group's points across its column, the same way every time.
        x = x0 + ((k * 0.618034) % 1.0 - 0.5) * 0.6
        c = PALETTE[3] if node["flagged"] else PALETTE[0]
        change = node.get("divider_change")
        if isinstance(change, dict) and is_number(change.get("estimate")):
            y = 100 * change["estimate"]
            ax.errorbar([x], [y], yerr=[[y - 100 * change["low"]], [100 * change["high"] - y]], fmt="o", color=c,
                        markersize=5, elinewidth=0.8, capsize=2)
        wall = node.get("wall_clock_change")
        if is_number(wall):
            ax.plot([x], [100 * wall], marker="x", color=c, markersize=7, linestyle="none")
        if node["flagged"] and named < MOST_NODES_NAMED:
            named += 1
            y = 100 * min(v for v in [wall, change["estimate"] if isinstance(change, dict) else None]
                          if is_number(v))
            # Staggered, so that the names of nodes alike stay apart.
            ax.annotate(flagged_name(node), (x, y), textcoords="offset points", xytext=(6, -12 + 11 * (named % 3)),
                        fontsize=9, color=c)
    ax.axhspan(-tolerance, tolerance, color="#999999", alpha=0.15, label="within the tolerance, %.3g %%" % tolerance)
    # Where a group's spread is wider than the tolerance, its peers flag
    # only beyond their own bound: a dash across its column.
    wide = [(column[g["value"]], 100 * g["peers_smallest_drop"]) for g in fleet["groups"]
            if is_number(g.get("peers_smallest_drop")) and g["peers_smallest_drop"] > fleet["tolerance"]]
    for x0, drop in wide:
        ax.plot([x0 - 0.35, x0 + 0.35], [-drop, -drop], color=PALETTE[3], linestyle="--", linewidth=1)
    if wide:
        ax.plot([], [], color=PALETTE[3], linestyle="--",
                label=textwrap.fill("peers flag below this: the group's own spread is wider than the tolerance",
                                    LEGEND_WIDTH))
    ax.axhline(0, color="black", linewidth=0.8)
    ax.plot([], [], marker="o", color=PALETTE[0], linestyle="none",
            label=textwrap.fill("divider, %s (95 %% interval)" % fleet["divider_timed_by"], LEGEND_WIDTH))
    ax.plot([], [], marker="x", color=PALETTE[0], linestyle="none", label="wall clock, what a job got")
    ax.plot([], [], marker="o", color=PALETTE[3], linestyle="none", label="flagged node (named, with its rule)")
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels(groups, fontsize=9)
    ax.set_xlim(-0.6, len(groups) - 0.4)
    ax.set_ylabel("against the median of the node's group (%)")
    ax.grid(True, axis="y", alpha=0.3)
    legend_outside(fig, ax)
    return fig


def finish_by_date(fig, ax):
    """Labels a picture's axis of dates, slants the dates and puts the legend
    beside it; returns the figure."""
    ax.set_xlabel("date of the runs (UTC)")
    ax.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    legend_outside(fig, ax)
    return fig


def history_figure(plt, fleet):
    """Each node with a history as a line of its divider's change since its
    first date (or the date asked for), by date: the flagged in orange and
    the worst of them named, the others thin and grey."""
    import datetime
    nodes = [node for node in fleet["nodes"] if node.get("history")]
    if not nodes:
        raise CannotDraw("no node has records of two dates")
    tolerance = 100 * fleet["tolerance"]
    since = fleet.get("since")
    fig, ax = new_figure(plt, "Each node against its own past: %d nodes%s" % (
        len(nodes), " since %s" % since if since else " since their first date"))
    named = 0
    for node in reversed(nodes):  # the flagged, drawn last, lie on top
        points = [(datetime.date.fromisoformat(d["date"]), 100 * d["change"]) for d in node["history"]["dates"]
                  if is_number(d["change"])]
        if not points:
            continue
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        if node["flagged"]:
            ax.plot(xs, ys, marker="o", color=PALETTE[3], linewidth=1.6, markersize=4)
        else:
            ax.plot(xs, ys, color="#999999", linewidth=0.7, alpha=0.6)
    for node in nodes:  # the flagged first, worst first
        if not node["flagged"] or named >= MOST_NODES_NAMED:
            continue
        last = [d for d in node["history"]["dates"] if is_number(d["change"])]
        if last:
            named += 1
            ax.annotate(flagged_name(node), (datetime.date.fromisoformat(last[-1]["date"]), 100 * last[-1]["change"]),
                        textcoords="offset points", xytext=(6, -12 + 11 * (named % 3)), fontsize=9, color=PALETTE[3])
    ax.axhspan(-tolerance, tolerance, color="#999999", alpha=0.15, label="within the tolerance, %.3g %%" % tolerance)
    ax.axhline(0, color="black", linewidth=0.8)
    ax.plot([], [], color="#999999", linewidth=0.7, label="a node")
    ax.plot([], [], marker="o", color=PALETTE[3], label="flagged node (named)")
    ax.set_ylabel("divider against the node's own first date (%)")
    return finish_by_date(fig, ax)


def node_history_figure(plt, history):
    """One node's divider at each date with its 95 % interval, the base date
    marked, and the latest date's change against it with that change's
    interval in the title: all as factorize_check worked them out."""
    import datetime
    dated = [d for d in history["dates"] if d["date"] and is_number(d["divider"])]
    if not dated:
        raise CannotDraw("node %s has no dated record with a divider figure" % shown(history["node"]))
    xs = [datetime.date.fromisoformat(d["date"]) for d in dated]
    ys = [d["divider"] / 1e8 for d in dated]
    below = [(d["divider"] - d["low"]) / 1e8 if is_number(d["low"]) else 0.0 for d in dated]
    above = [(d["high"] - d["divider"]) / 1e8 if is_number(d["high"]) else 0.0 for d in dated]
    latest = dated[-1]
    since = history.get("since")
    title = "%s: its divider by date" % shown(history["node"])
    if since and since != latest["date"] and is_number(latest["change"]):
        interval = ""
        if is_number(latest["change_low"]) and is_number(latest["change_high"]):
            interval = " [%+.1f %%, %+.1f %%]" % (100 * latest["change_low"], 100 * latest["change_high"])
        title += "\n%s against %s: %+.1f %%%s" % (latest["date"], since, 100 * latest["change"], interval)
    fig, ax = new_figure(plt, title)
    ax.errorbar(xs, ys, yerr=[below, above], marker="o", capsize=5, color=PALETTE[0], linewidth=1.2,
                label="divider, 95 % interval")
    base = [d for d in dated if d["date"] == since]
    if base:
        ax.axhline(base[0]["divider"] / 1e8, color="#999999", linewidth=0.8, linestyle="--",
                   label="the base date, %s" % since)
    for x, y, d in zip(xs, ys, dated):
        ax.annotate("%d" % d["runs"], (x, y), textcoords="offset points", xytext=(8, 0), fontsize=8,
                    ha="left", va="center", color="#555555")
    ax.plot([], [], linestyle="none", label="beside a point: its runs")
    ax.set_ylabel("divider: mean of the numbers' per-core rates\n(10^8 remainder tests/s)")
    return finish_by_date(fig, ax)


def plan_figure(plt, plan):
    rows = plan["rows"]
    if not rows:
        raise CannotDraw("the plan lists no team")
    xs = [row["team"] for row in rows]
    elapsed = [row["elapsed"] for row in rows]
    efficiency = [100 * row["efficiency"] for row in rows]
    measured = [(p["team"], p["elapsed"]) for p in plan["points"]]
    seconds, time_name = time_unit(max(elapsed + [s for _, s in measured]))
    elapsed = [e / seconds for e in elapsed]
    fig, ax = new_figure(plt, "Plan: predicted time against team size (%d CPUs, %.3g tests/s per core)" % (
        plan["cpus"], plan["rate"]))
    ax.plot(xs, elapsed, marker="s", color=PALETTE[0], linewidth=2, label="predicted elapsed time")
    if measured:
        ax.plot([t for t, _ in measured], [m / seconds for _, m in measured], linestyle="none", marker="*",
                markersize=16, color=PALETTE[3], label="measured runs")
    ax.set_xscale("log", base=2)
    ax.set_xticks(xs)
    ax.set_xticklabels([str(x) for x in xs])
    ax.set_xlabel("team size (members)")
    ax.set_ylabel("elapsed time (%s)" % time_name)
    ax.grid(True, alpha=0.3)
    right = ax.twinx()
    right.plot(xs, efficiency, marker="o", color=PALETTE[2], linestyle="--", label="split efficiency")
    right.set_ylabel("split efficiency (%)")
    right.set_ylim(0, 105)
    lines = ax.get_legend_handles_labels()
    more = right.get_legend_handles_labels()
    ax.legend(lines[0] + more[0], lines[1] + more[1], loc="upper right", fontsize=11)
    return fig


def save(plt, fig, out_dir, stem):
    """Writes STEM.svg and STEM.png in out_dir, factorize_check's scratch
    directory: it moves a picture into place only once the picture is told
    drawn, so a file cut short here is never seen."""
    try:
        written = []
        for ext in ("svg", "png"):
            path = os.path.join(out_dir, stem + "." + ext)
            fig.savefig(path, format=ext, dpi=DPI)
            written.append(path)
        return written
    finally:
        plt.close(fig)


# ---------------------------------------------------------------- command line


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Draws factorize_ZOVE run records as SVG and PNG pictures.")
    parser.add_argument("--out", required=True, help="the directory that receives the pictures")
    parser.add_argument("--figures", required=True,
                        help="the records to draw with what factorize_check worked out of them")
    parser.add_argument("--results", required=True,
                        help="where each picture's outcome goes, one JSON line a picture, as it is made")
    return parser.parse_args(argv)


def main(argv):
    # Stopped, the script ends at once and quietly: factorize_check removes
    # whatever it had begun, and says what was not made.
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    args = parse_args(argv)
    try:
        import matplotlib
        matplotlib.use("Agg")
        matplotlib.rcParams["svg.fonttype"] = "none"  # titles and labels stay text in the SVG
        matplotlib.rcParams["svg.hashsalt"] = "factorize_ZOVE"
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot_records: matplotlib is not installed for %s (Debian: apt-get install python3-matplotlib)"
              % sys.executable, file=sys.stderr)
        return 2
    if not os.path.isdir(args.out):
        print("plot_records: %s is not a directory" % args.out, file=sys.stderr)
        return 2
    figures, why = load_json(args.figures)
    if figures is None:
        print("plot_records: %s: %s" % (shown(args.figures), why), file=sys.stderr)
        return 2
    results = open(args.results, "a", encoding="utf-8")
    status = 0

    def tell(outcome):
        try:
            results.write(json.dumps(outcome) + "\n")
            results.flush()
        except OSError as e:
            # What is not told is not taken: the pictures made so far go too.
            print("plot_records: cannot write the pictures' outcomes: %s" % shown(e.strerror or e), file=sys.stderr)
            os._exit(2)

    def make(stem, kind, record, draw):
        """Draws one picture and says what became of it: drawn (its files),
        no data (the record cannot give it, which is no fault) or failed."""
        nonlocal status
        outcome = {"stem": stem, "kind": kind, "record": record}
        try:
            fig = draw()
        except CannotDraw as e:
            tell(dict(outcome, made="no data", why=str(e)))
            return
        except (TypeError, ValueError, KeyError, IndexError, OverflowError) as e:
            tell(dict(outcome, made="failed", why="the record does not hold what it needs (%s)" % shown(e)))
            status = 2
            return
        try:
            files = save(plt, fig, args.out, stem)
        except Exception as e:
            tell(dict(outcome, made="failed", why=shown(e.strerror if isinstance(e, OSError) and e.strerror else e)))
            status = 2
            return
        tell(dict(outcome, made="drawn", files=[os.path.basename(f) for f in files]))

    if figures["each"]:
        for index, given in enumerate(figures["records"]):
            name = given["stem"]
            make(name + "-progress", "progress", index, lambda: progress_figure(plt, given))
            make(name + "-rate", "rate", index, lambda: rate_figure(plt, given))
            make(name + "-time", "time", index, lambda: time_figure(plt, given))
    if figures.get("fleet"):
        make("fleet", "fleet", None, lambda: fleet_figure(plt, figures["fleet"]))
        if figures["fleet"].get("histories"):
            make("fleet-history", "history", None, lambda: history_figure(plt, figures["fleet"]))
    if figures.get("node_history"):
        make("node-history", "node history", None, lambda: node_history_figure(plt, figures["node_history"]))
    if figures["comparison"]:
        make("comparison", "comparison", None, lambda: comparison_figure(plt, figures["records"]))
    if figures.get("plan"):
        make("plan", "plan", None, lambda: plan_figure(plt, figures["plan"]))
    results.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
