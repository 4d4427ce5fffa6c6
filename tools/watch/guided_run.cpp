/*
 * Gathers what a guided run reads alongside the benchmark's output. AlongTheRun takes its CPU
 * sets, limits and first CPU-time baseline from BeforeRun. Its hooks let follow() drive the kernel
 * counters on each tick, banner and accepted line, and sample the hypervisor's share once per
 * kStealSeconds. finish() takes the whole-run share and stops the clock timer; time_clock_after
 * may time the clock once more. account_input and run_facts_of then gather these readings, the
 * BeforeRun facts and the verifier's result into the time account's input and the run's record.
 */
#include "watch/guided_run.hpp"

#include <cmath>
#include <filesystem>

#include "present/plot.hpp"
#include "record/record_file.hpp"
#include "run/files.hpp"
#include "run/process.hpp"
#include "text/console.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Returns every CPU of the cores the topology lets this process use.
std::vector<int> cpus_of(const Topology& topology) {
    std::vector<int> cpus;
    // Flattens the allowed cores into one list of CPU numbers, keeping the order of cores and of
    // the CPUs within each core.
    for (const auto& core : topology.allowed_cores) cpus.insert(cpus.end(), core.begin(), core.end());
    return cpus;
}

// Returns the CPUs the team's counters are read over until the banner
// tells the team's own: the benchmark's affinity at its start, or the
// team's CPUs when it is not known.
std::vector<int> counted_of(const BeforeRun& before) {
    // An empty affinity from the benchmark falls back to every CPU the topology allows.
    return before.host.cpu_affinity.empty() ? cpus_of(before.host.host.topology) : before.host.cpu_affinity;
}

}  // namespace

// Members are built in the order they are declared in the header. counters reads limits, and
// clock_timer reads clock_cpus, so both of those must stay declared earlier. first_times is the
// baseline for the whole-run steal share.
AlongTheRun::AlongTheRun(const BeforeRun& before)
    : team_cpus(cpus_of(before.host.host.topology)), dividers(before.dividers), limits(before.host.host.limits),
      counters(counted_of(before), limits.quota), first_times(cpu_times(team_cpus)), last_times(first_times), clock_cpus(before.clock_cpus),
      clock_timer(clock_cpus) {}

// The hooks keep this object, costs and timeline by reference, so all three must outlive every
// call to the hooks.
FollowHooks AlongTheRun::hooks(pid_t child, const RangeCost& costs, Timeline& timeline) {
    FollowHooks h;
    h.tick = [this](double ms) {
        counters.tick(ms);
        // Steal is sampled at most once per kStealSeconds. A tick at 1003 ms takes a sample and
        // sets the next one for 2003 ms.
        if (ms < next_steal_ms) return;
        const CpuTimes times = cpu_times(team_cpus);
        if (std::optional<double> share = steal_share(last_times, times)) {
            steal.sample_ms.push_back(std::round(ms));
            steal.share.push_back(*share);
        }
        // The baseline moves forward even when no share could be computed, so each sample covers
        // only its own interval.
        last_times = times;
        next_steal_ms = ms + kStealSeconds * 1000;
    };
    h.banner = [this, child, &costs, &timeline](int64_t team, double ms) {
        // Without a child process there is no process to inspect, so the banner hook reads
        // nothing.
        if (child <= 0) return;
        openmp_loaded = loaded_openmp_library(child);
        // The counters get the tests in each member's block for the team size the banner
        // announced.
        counters.banner(child, team, costs.team_cost(static_cast<uint64_t>(team)).member_tests, ms, timeline);
    };
    h.line = [this, &timeline](const AcceptedLine& line, double ms) {
        // A line accepted before any banner arrives with member -1.
        counters.line(line.member, line.tests, ms, timeline);
    };
    return h;
}

void AlongTheRun::finish() {
    // The share for the whole run is measured from the readings taken at construction to now.
    steal.whole_run = steal_share(first_times, cpu_times(team_cpus));
    clock = clock_timer.stop();
}

void AlongTheRun::time_clock_after() { clock_after = estimate_clock(clock_cpus); }

AccountInput AlongTheRun::account_input(const VerifyResult& result, const Timeline& timeline) const {
    AccountInput in;
    in.readings = counters.readings();
    in.team = result.team;
    in.member_finish_ms = timeline.member_finish_ms();
    in.member_tests = result.member_tests;
    in.cpus = counters.cpus().size();
    in.dividers = dividers;
    in.limits = limits;
    // An untimed run leaves benchmark_elapsed at its default instead of passing on 0.
    if (result.timed()) in.benchmark_elapsed = result.elapsed;
    return in;
}

RunFacts run_facts_of(const VerifyResult& result, const GuidedFacts& g) {
    // g.before, g.along and g.account are always dereferenced, and g.costs is when the team is
    // positive. The record keeps a pointer to result, so result must outlive it.
    const BeforeRun& before = *g.before;
    RunFacts facts;
    facts.made_by = "factorize_check watch";
    facts.log = g.log;
    facts.range = g.range;
    facts.result = &result;
    facts.interrupted_by = g.interrupted_by;
    facts.benchmark_failed = g.benchmark_failed;
    GuidedRun& guided = facts.guided.emplace();
    guided.argv = g.command;
    guided.started = g.started;
    guided.wait_status = g.child_status;
    guided.openmp_loaded = g.along->openmp_loaded;
    guided.build = before.build;
    guided.host = before.host;
    // What the team's threads may use, learnt at the banner, over the
    // process's mask read at its start, which a binding runtime may already
    // have narrowed to its first place.
    if (!g.along->counters.team_affinity().empty()) guided.host.cpu_affinity = g.along->counters.team_affinity();
    // The three clock estimates: before the run, along it, and after the benchmark had gone.
    guided.clock = {before.clock, g.along->clock, g.along->clock_after};
    guided.findings = before.findings;
    guided.timeline = g.timeline;
    guided.sharing.dividers = before.dividers;
    // Block tests are recorded only when a positive team size was read from the banner.
    if (result.team > 0) guided.sharing.block_tests = g.costs->team_cost(static_cast<uint64_t>(result.team)).member_tests;
    guided.sharing.core_seconds_per_cpu_second = g.account->core_seconds_per_cpu_second;
    guided.smt_source = before.smt.source;
    guided.steal = g.along->steal;
    guided.account_input = g.account_input;
    guided.account = g.account;
    guided.how_known = "the count of busy members over time (a member is busy until the last line of its block), "
                       "spread over the " + before.dividers.text() + " of the benchmark's CPU affinity; SMT factor " +
                       fixed(before.smt.value, 2) + " (" + before.smt.source + ")";
    return facts;
}


}  // namespace factorize
