// The plan: what a run of the range would take for some team sizes on the
// cores a team may use, from the cost model and the model of who divides
// when, and its two forms, text for people and JSON for other programs (and
// for plot's picture of it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/calibration.hpp"
#include "model/cost.hpp"
#include "model/sharing.hpp"

namespace factorize {

// The machine a plan is for.
struct PlanMachine {
    std::string description;  // for people: the topology, or what was given
    Dividers dividers;        // what a team may use
    std::string smt_source;   // how the SMT factor is known: "measured ...", "given", "no SMT", "assumed ..."
};

// One row of plan's table.
struct PlanRow {
    TeamCost cost;
    double predicted_elapsed = 0;  // seconds
    double predicted_rate = 0;     // factorizations per second
    double bound = 0;              // seconds: all the work spread over every divider, at best
};

// Computes plan's rows for these team sizes on dividers of this per-core rate.
std::vector<PlanRow> plan_rows(const RangeCost& costs, const std::vector<uint64_t>& teams, const Dividers& dividers,
                               double rate);

// Returns the default team sizes: 1, 2, 4, ... up to twice the logical
// CPUs, the physical cores, the logical CPUs, and twice the logical CPUs.
std::vector<uint64_t> default_teams(const Dividers& dividers);

// Returns the plan as text, and as JSON; rate_given says that the
// calibration's rate was given rather than timed here.
std::string plan_text(const RangeCost& costs, const std::vector<PlanRow>& rows, const PlanMachine& machine,
                      const Calibration& calibration, bool rate_given);
nlohmann::json plan_json(const RangeCost& costs, const std::vector<PlanRow>& rows, const PlanMachine& machine,
                         const Calibration& calibration, bool rate_given);

}  // namespace factorize
