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
    std::optional<RateAndCycles> timed;
    if (options.rate) {
        calibration.rate = *options.rate;
    } else {
        // The rate and the clock timed on one CPU in interleaved rounds, so
        // that the cycles describe the same moments.
        const std::vector<int> cpus = clock_cpus(host.topology);
        timed = measure_rate_and_cycles(cpus.empty() ? 0 : cpus.front());
        calibration = timed->calibration;
    }
    const RangeCost costs(options.range);
    const std::vector<PlanRow> rows = plan_rows(costs, teams, machine.dividers, calibration.rate);

    // The same facts as a guided run's pre-flight, for the team that a run
    // started from here would get.
    const std::vector<Finding> findings = preflight(preflight_facts(host));
    // The clock of the core that timed the division rate, when it was timed
    // here: the rounds' own clock readings.
    ClockMoments clock;
    if (timed) clock.before = timed->clock;
    const std::optional<double> timed_rate = options.rate ? std::nullopt : std::optional<double>(calibration.rate);
    const std::optional<DividerFloor> floor = published_divider_floor(host.vendor);
    if (options.json) {
        nlohmann::json j = plan_json(costs, rows, machine, calibration, options.rate.has_value());
        j["context"] = context_json(host);
        j["clock"] = clock_json(clock, host.kernel_mhz, timed_rate, floor);
        if (timed) {
            nlohmann::json rounds = nlohmann::json::array();
            for (const CycleRound& r : timed->rounds)
                rounds.push_back({{"rate", r.rate}, {"hz", r.hz}, {"cycles", r.cycles}});
            j["clock"]["interleaved"] = {{"cpu", timed->cpu},
                                         {"rounds", rounds},
                                         {"cycles_median", timed->cycles ? nlohmann::json(*timed->cycles) : nullptr},
                                         {"cycles_low", timed->cycles_low},
                                         {"cycles_high", timed->cycles_high}};
        }
        j["preflight"] = preflight_json(findings);
        console().out(j.dump(2) + "\n");
    } else {
        std::string text = plan_text(costs, rows, machine, calibration, options.rate.has_value());
        if (timed) {
            ClockVerdict verdict = judge_clock(clock, host.kernel_mhz, timed_rate, floor);
            const bool fault = verdict.cycles && verdict.cycles->impossible;
            if (!fault) verdict.cycles.reset();  // said by the rounds, with their spread
            text += "\n" + clock_text(verdict);
            if (!fault) text += rate_and_cycles_text(*timed);
        }
        console().out(text + preflight_text(findings));
    }
    return kExitValid;
}

}  // namespace factorize
