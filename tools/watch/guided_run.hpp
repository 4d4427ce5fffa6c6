// watch/: a guided run's facts as they arrive, and the record made of them.
//
// A guided run's own facts and its record: what watch knows before the
// run, what it reads along it besides the output (the kernel's counters of
// the benchmark's threads, the hypervisor's share of the team's CPUs, the
// clock), and the record made of them; record/ writes it whole and present/
// draws it.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/build_info.hpp"
#include "host/calibrate.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "host/topology.hpp"
#include "model/cost.hpp"
#include "model/range.hpp"
#include "model/sharing.hpp"
#include "record/record.hpp"
#include "account/time_account.hpp"
#include "run/follow.hpp"
#include "run/timeline.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// How often the hypervisor's share of the team's CPUs is read.
constexpr double kStealSeconds = 1.0;

// What is known before the run: the machine, the binary's build, the
// pre-flight, the clock.
struct BeforeRun {
    RunHost host;
    std::vector<int> clock_cpus;      // one hardware thread of each core, or of a sample
    Dividers dividers;                // what the team may use
    SmtFactor smt;
    std::optional<BuildMatch> build;
    std::vector<Finding> findings;
    std::optional<ClockEstimate> clock;
};

// What a guided run reads along the run besides the output: the kernel's
// counters of the benchmark's threads, the hypervisor's share of the team's
// CPUs each second, and at the banner the OpenMP runtime it loaded.
struct AlongTheRun {
    // Reads along a run on the machine before knows: the team's CPUs are
    // those its topology lets this process use; the counters are read over
    // the CPUs the team's threads may use (learnt at the banner), or the
    // team's CPUs when watch reads standard input.
    explicit AlongTheRun(const BeforeRun& before);

    // Returns the hooks that read it, for follow().
    FollowHooks hooks(pid_t child, const RangeCost& costs, Timeline& timeline);

    // Notes the end of the run: the hypervisor's share over all of it, and
    // the clock timed along it.
    void finish();

    // Times the clock once more when the benchmark has gone, on CPUs it no
    // longer divides on.
    void time_clock_after();

    // Returns what the time account is made from, at the end of the run.
    AccountInput account_input(const VerifyResult& result, const Timeline& timeline) const;

    std::vector<int> team_cpus;
    Dividers dividers;
    CpuLimits limits;
    CounterReader counters;
    Steal steal;
    std::optional<std::string> openmp_loaded;
    CpuTimes first_times, last_times;
    double next_steal_ms = kStealSeconds * 1000;
    std::vector<int> clock_cpus;
    ClockAlong clock_timer;
    std::optional<ClockEstimate> clock;        // timed along the run, once finished
    std::optional<ClockEstimate> clock_after;  // timed when the benchmark had gone
};

// The facts of a guided run that its record is made from, besides the
// verifier's result.
struct GuidedFacts {
    std::string log;                   // where the output went
    Range range;                       // the numbers the run factors
    std::vector<std::string> command;  // the benchmark's command line; empty when watch read standard input
    const BeforeRun* before = nullptr;
    const AlongTheRun* along = nullptr;
    const Timeline* timeline = nullptr;
    const RangeCost* costs = nullptr;
    const AccountInput* account_input = nullptr;
    const TimeAccount* account = nullptr;
    bool started = false;
    int child_status = 0;
    int interrupted_by = 0;        // the signal that stopped the run, or 0
    bool benchmark_failed = false; // not a valid run, or the benchmark failed
};

// Returns what the record of a guided run is made from.
RunFacts run_facts_of(const VerifyResult& result, const GuidedFacts& g);


}  // namespace factorize
