// `factorize_check plan [TEAM...]`: predicts a run's time for some team
// sizes from the cost model and this machine's division rate, with the same
// pre-flight as a guided run.
#include "commands/commands.hpp"
#include "host/calibrate.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "model/plan.hpp"
#include "record/record.hpp"
#include "text/console.hpp"

namespace factorize {

int run_plan(const PlanOptions& options) {
    const uint64_t cpus = options.cpus.value_or(logical_cpus());
    const std::vector<uint64_t> teams = options.teams.empty() ? default_teams(cpus) : options.teams;
    Calibration calibration;
    if (options.rate)
        calibration.rate = *options.rate;
    else
        calibration = measure_division_rate();
    const RangeCost costs(options.range);
    const std::vector<PlanRow> rows = plan_rows(costs, teams, cpus, calibration.rate);

    // The same facts as a guided run's pre-flight, for the team that a run
    // started from here would get.
    const Host host = probe_host();
    const std::vector<Finding> findings = preflight(preflight_facts(host));
    // The clock of the core that timed the division rate, when it was timed here.
    std::optional<ClockEstimate> clock;
    if (!options.rate) clock = estimate_clock();
    const std::optional<double> timed_rate = options.rate ? std::nullopt : std::optional<double>(calibration.rate);
    if (options.json) {
        nlohmann::json j = plan_json(costs, rows, cpus, calibration, options.rate.has_value());
        j["context"] = context_json(machine_context());
        j["clock"] = clock_json(clock, std::nullopt, host.kernel_mhz, timed_rate);
        j["preflight"] = preflight_json(findings);
        console().out(j.dump(2) + "\n");
    } else {
        std::string text = plan_text(costs, rows, cpus, calibration, options.rate.has_value());
        if (!options.rate) text += "\n" + clock_text(judge_clock(clock, std::nullopt, host.kernel_mhz, timed_rate), host.kernel_mhz);
        console().out(text + preflight_text(findings));
    }
    return kExitValid;
}

}  // namespace factorize
