// A screen's record: the same layout as a run's, so that fleet and compare
// read it, with made_by "factorize_check screen", a "screen" section that
// says plainly what it is, and the range of the one number it divides (the
// benchmark's largest prime): a screen is never a peer of a whole run.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/screen.hpp"
#include "record/record.hpp"

namespace factorize {

// What says, in every screen's record and summary, that it is a screen.
extern const char* const kScreenWhat;

// The figures of a screen for the node as a whole.
struct ScreenFigures {
    double wall = 0;        // the longest core's window, seconds
    double divider = 0;     // remainder tests per CPU second, per core
    double wall_clock = 0;  // remainder tests per second of wall clock, per core
    double running = 0, waiting = 0, throttled = 0, stolen = 0;  // seconds, summed over the cores
    std::vector<double> core_changes;  // each core's rate by CPU time against the median core's, minus 1
};

// Works out the node's figures from a screen.
ScreenFigures screen_figures(const Screen& screen);

// Returns the record of a screen.
nlohmann::json screen_record(const Screen& screen, const RunHost& host, const ClockMoments& clock,
                             const std::vector<Finding>& findings);

}  // namespace factorize
