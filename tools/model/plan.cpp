/*
 * Predicts, for each team size, how long a run of the range takes, and renders those rows as text
 * and JSON. plan_rows takes each team's cost from the RangeCost, turns its members' tests into an
 * elapsed time through the sharing model, and adds the rate and a lower bound. plan_text and
 * plan_json only format rows they are handed, together with the machine and the calibration, so
 * the rows and the costs need to describe the same range.
 */
#include "model/plan.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "text/format.hpp"

namespace factorize {

std::vector<PlanRow> plan_rows(const RangeCost& costs, const std::vector<uint64_t>& teams, const Dividers& dividers,
                               double rate) {
    std::vector<PlanRow> rows;
    // This is what all the dividers do together, in per-core rates, and a factor below 1 cannot
    // lower it: 4 cores with factor 1.25 give 5.
    const double most = static_cast<double>(dividers.cores) * std::max(1.0, dividers.smt_factor);
    for (uint64_t team : teams) {
        PlanRow row;
        row.cost = costs.team_cost(team);
        row.predicted_elapsed = predicted_elapsed(row.cost.member_tests, dividers, rate);
        // The whole range over the team's predicted time, so a slow last member lowers the rate of
        // the whole team.
        row.predicted_rate = static_cast<double>(costs.range().count()) / row.predicted_elapsed;
        // This uses only the total tests, the dividers and the rate, never the team, so every row
        // holds the same bound.
        row.bound = static_cast<double>(costs.total()) / (most * rate);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<uint64_t> default_teams(const Dividers& dividers) {
    const uint64_t logical = dividers.cores * dividers.threads_per_core;
    // The set merges duplicates and sorts the sizes: 6 cores with 2 threads each give 12 logical
    // CPUs and the teams 1, 2, 4, 6, 8, 12, 16 and 24.
    std::set<uint64_t> teams = {dividers.cores, logical, 2 * logical};
    for (uint64_t team = 1; team <= 2 * logical; team *= 2) teams.insert(team);
    return {teams.begin(), teams.end()};
}

std::string plan_text(const RangeCost& costs, const std::vector<PlanRow>& rows, const PlanMachine& machine,
                      const Calibration& calibration, bool rate_given) {
    const Range& range = costs.range();
    const Dividers& d = machine.dividers;
    std::string s = "range " + std::to_string(range.first) + ".." + std::to_string(range.last) + ": " +
                    std::to_string(range.count()) + " numbers, " + std::to_string(costs.total()) +
                    " remainder tests in all\n";
    s += "machine: " + machine.description + "\n";
    s += "a team may use " + d.text() + " (" + plural(d.cores * d.threads_per_core, "logical CPU", "logical CPUs") +
         "); SMT factor " + fixed(d.smt_factor, 2) + " (" + machine.smt_source + ")\n";
    s += "one core makes " + four_significant(calibration.rate) + " remainder tests/s";
    s += rate_given ? " (as given)\n" : " (timed over " + fixed(calibration.seconds, 2) + " s)\n";
    s += "\n   team  slowest member   its remainder tests  split efficiency  predicted elapsed  predicted rate\n";
    for (const PlanRow& row : rows) {
        char line[256];
        snprintf(line, sizeof line, "%7" PRIu64 "  %14" PRIu64 "  %20" PRIu64 "  %15.2f%%  %15.1f s  %11.2f /s\n",
                 row.cost.team, row.cost.slowest_member, row.cost.slowest_tests, 100 * row.cost.split_efficiency(),
                 row.predicted_elapsed, row.predicted_rate);
        s += line;
    }
    // Any row's bound would serve, since they are all equal; with no rows the line is left out.
    if (!rows.empty())
        s += "\nno team can take less than " + fixed(rows.front().bound, 1) +
             " s: all the remainder tests spread over every divider\n";
    return s;
}

nlohmann::json plan_json(const RangeCost& costs, const std::vector<PlanRow>& rows, const PlanMachine& machine,
                         const Calibration& calibration, bool rate_given) {
    const Dividers& d = machine.dividers;
    nlohmann::json j;
    j["first_number"] = costs.range().first;
    j["last_number"] = costs.range().last;
    j["total_remainder_tests"] = costs.total();
    j["machine"] = machine.description;
    j["cores"] = d.cores;
    j["threads_per_core"] = d.threads_per_core;
    j["cpus"] = d.cores * d.threads_per_core;
    j["smt_factor"] = d.smt_factor;
    j["smt_factor_source"] = machine.smt_source;
    j["division_rate"] = calibration.rate;
    j["division_rate_source"] = rate_given ? "given" : "timed";
    j["calibration_seconds"] = calibration.seconds;
    // With no rows the bound is a JSON null rather than a number.
    j["lower_bound_seconds"] = rows.empty() ? nlohmann::json(nullptr) : nlohmann::json(rows.front().bound);
    nlohmann::json teams = nlohmann::json::array();
    for (const PlanRow& row : rows)
        teams.push_back({{"team", row.cost.team},
                         {"slowest_member", row.cost.slowest_member},
                         {"slowest_member_remainder_tests", row.cost.slowest_tests},
                         {"split_efficiency", row.cost.split_efficiency()},
                         {"predicted_elapsed_seconds", row.predicted_elapsed},
                         {"predicted_rate", row.predicted_rate}});
    j["teams"] = teams;
    return j;
}

}  // namespace factorize
