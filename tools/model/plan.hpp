// The plan: what a run of the range would take for some team sizes on some
// cores, from the cost model, and its two forms, text for people and JSON
// for other programs (and for plot's picture of it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/calibrate.hpp"
#include "model/cost.hpp"

namespace factorize {

// One row of plan's table.
struct PlanRow {
    TeamCost cost;
    double predicted_elapsed = 0;  // seconds
    double predicted_rate = 0;     // factorizations per second
};

// Computes plan's rows for these team sizes on cpus cores of this rate.
std::vector<PlanRow> plan_rows(const RangeCost& costs, const std::vector<uint64_t>& teams, uint64_t cpus,
                               double rate);

// Returns the default team sizes: 1, 2, 4, ... up to twice cpus, and
// twice cpus itself.
std::vector<uint64_t> default_teams(uint64_t cpus);

// Returns the plan as text, and as JSON; rate_given says that the
// calibration's rate was given rather than timed here.
std::string plan_text(const RangeCost& costs, const std::vector<PlanRow>& rows, uint64_t cpus,
                      const Calibration& calibration, bool rate_given);
nlohmann::json plan_json(const RangeCost& costs, const std::vector<PlanRow>& rows, uint64_t cpus,
                         const Calibration& calibration, bool rate_given);

}  // namespace factorize
