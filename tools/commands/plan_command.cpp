// `factorize_check plan [TEAM...]`: predicts a run's time for some team
// sizes from the cost model and this machine's division rate, with the same
// pre-flight as a guided run.
#include "commands/commands.hpp"
#include "host/calibrate.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "model/plan.hpp"
#include "host/topology.hpp"
#include "record/record.hpp"
#include "text/format.hpp"
#include "text/console.hpp"

namespace factorize {

namespace {

// Returns the machine to plan for: --cpus cores of one thread each, else
// the topology (this system's, or one that hwloc's variables describe).
PlanMachine plan_machine(const PlanOptions& options, const Topology& topology) {
    PlanMachine machine;
    if (options.cpus) {
        machine.description = "given: " + plural(*options.cpus, "core", "cores") + " of one thread each (--cpus)";
        machine.dividers = Dividers{*options.cpus, 1, options.smt_factor.value_or(1)};
        machine.smt_source = options.smt_factor ? "given" : "no SMT: --cpus counts cores of one thread";
        return machine;
    }
    machine.description = topology_text(topology) + " (" + topology.source + ")";
    const SmtFactor smt = smt_factor_for(topology, options.smt_factor);
    machine.dividers = dividers_of(topology, smt.value);
    machine.smt_source = smt.source;
    return machine;
}

}  // namespace

int run_plan(const PlanOptions& options) {
    // The machine, read once: its topology for the plan, the rest for the
    // pre-flight and the context.
    const Host host = probe_host();
    const PlanMachine machine = plan_machine(options, host.topology);
    const std::vector<uint64_t> teams = options.teams.empty() ? default_teams(machine.dividers) : options.teams;
    Calibration calibration;
    if (options.rate)
        calibration.rate = *options.rate;
    else
        calibration = measure_division_rate();
    const RangeCost costs(options.range);
    const std::vector<PlanRow> rows = plan_rows(costs, teams, machine.dividers, calibration.rate);

    // The same facts as a guided run's pre-flight, for the team that a run
    // started from here would get.
    const std::vector<Finding> findings = preflight(preflight_facts(host));
    // The clock of the core that timed the division rate, when it was timed here.
    std::optional<ClockEstimate> clock;
    if (!options.rate) clock = estimate_clock(clock_cpus(host.topology));
    const std::optional<double> timed_rate = options.rate ? std::nullopt : std::optional<double>(calibration.rate);
    if (options.json) {
        nlohmann::json j = plan_json(costs, rows, machine, calibration, options.rate.has_value());
        j["context"] = context_json(host);
        j["clock"] = clock_json(clock, std::nullopt, host.kernel_mhz, timed_rate);
        j["preflight"] = preflight_json(findings);
        console().out(j.dump(2) + "\n");
    } else {
        std::string text = plan_text(costs, rows, machine, calibration, options.rate.has_value());
        if (!options.rate) text += "\n" + clock_text(judge_clock(clock, std::nullopt, host.kernel_mhz, timed_rate), host.kernel_mhz);
        console().out(text + preflight_text(findings));
    }
    return kExitValid;
}

}  // namespace factorize
