#include "model/plan.hpp"

#include <cinttypes>
#include <cstdio>

#include "text/format.hpp"

namespace factorize {

std::vector<PlanRow> plan_rows(const RangeCost& costs, const std::vector<uint64_t>& teams, uint64_t cpus,
                               double rate) {
    std::vector<PlanRow> rows;
    for (uint64_t team : teams) {
        PlanRow row;
        row.cost = costs.team_cost(team);
        row.predicted_elapsed = predicted_elapsed(row.cost.member_tests, cpus, rate);
        row.predicted_rate = static_cast<double>(costs.range().count()) / row.predicted_elapsed;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<uint64_t> default_teams(uint64_t cpus) {
    std::vector<uint64_t> teams;
    for (uint64_t team = 1; team <= 2 * cpus; team *= 2) teams.push_back(team);
    if (teams.back() != 2 * cpus) teams.push_back(2 * cpus);
    return teams;
}

std::string plan_text(const RangeCost& costs, const std::vector<PlanRow>& rows, uint64_t cpus,
                      const Calibration& calibration, bool rate_given) {
    const Range& range = costs.range();
    std::string s = "range " + std::to_string(range.first) + ".." + std::to_string(range.last) + ": " +
                    std::to_string(range.count()) + " numbers, " + std::to_string(costs.total()) +
                    " remainder tests in all\n";
    s += "this machine: " + plural(cpus, "logical CPU", "logical CPUs") + "; one core makes " +
         general(calibration.rate) + " remainder tests/s";
    s += rate_given ? " (as given)\n" : " (timed over " + fixed(calibration.seconds, 2) + " s)\n";
    s += "\n   team  slowest member   its remainder tests  split efficiency  predicted elapsed  predicted rate\n";
    for (const PlanRow& row : rows) {
        char line[256];
        snprintf(line, sizeof line, "%7" PRIu64 "  %14" PRIu64 "  %20" PRIu64 "  %15.2f%%  %15.1f s  %11.2f /s\n",
                 row.cost.team, row.cost.slowest_member, row.cost.slowest_tests, 100 * row.cost.split_efficiency(),
                 row.predicted_elapsed, row.predicted_rate);
        s += line;
    }
    return s;
}

nlohmann::json plan_json(const RangeCost& costs, const std::vector<PlanRow>& rows, uint64_t cpus,
                         const Calibration& calibration, bool rate_given) {
    nlohmann::json j;
    j["first_number"] = costs.range().first;
    j["last_number"] = costs.range().last;
    j["total_remainder_tests"] = costs.total();
    j["cpus"] = cpus;
    j["division_rate"] = calibration.rate;
    j["division_rate_source"] = rate_given ? "given" : "timed";
    j["calibration_seconds"] = calibration.seconds;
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
