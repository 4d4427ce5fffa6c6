// A record's figures and a fleet's verdicts in Prometheus's text exposition
// format (version 0.0.4), for node_exporter's textfile collector and for a
// site's own scrapes. Names follow Prometheus's conventions: a factorize_
// prefix, base units (_seconds, _hertz, _ratio), _total for no figure here
// since none is a counter, and a HELP and TYPE line each. Labels carry only
// bounded values: a time account's part, a node and its group, a reason in
// one word.
#pragma once

#include <string>

#include "analysis/fleet.hpp"
#include "record/record_view.hpp"

namespace factorize {

// Returns a run's or a screen's own figures: the divider's rate and cycles,
// the wall clock's rate, the clock, the time account's parts, whether the
// run was valid and when it ended. No node label: the collector's target
// says which node it is.
std::string node_exposition(const RecordView& view);

// Returns the fleet's view: each node's figures, its change against its
// group and whether it is flagged, with the reason as a label; each
// group's medians; the counts.
std::string fleet_exposition(const FleetTable& table);

// Writes an exposition to path whole (a temporary file beside it, whose
// name does not end in .prom, renamed over it), so that the collector never
// reads half of one; says where it went or why it could not. Returns
// whether it was written.
bool write_textfile(const std::string& path, const std::string& text);

// Returns text as a label value: backslash, double quote and line feed
// escaped.
std::string label_value(const std::string& text);

}  // namespace factorize
