// account/: where a run's time went, from the kernel's counters of its threads.
//
// Where a run's time went, from the kernel's own counters: for the team and
// for each member, the span from the banner to the last member's last line
// split into running on a CPU, waiting for one (behind the team's own
// members, behind other processes, or throttled by a CPU quota), taken by
// the hypervisor, idle after the member's block, and asleep before its end
// (the output lock). The divider's figure follows from it: remainder tests
// per second of CPU time, which no sharing of the CPUs can lower.
//
// How each part is measured:
// - running and waiting: each thread's schedstat (run time, run delay),
//   read at the banner, at every member's last line and twice a second;
// - throttled: the waiting of the busy members while the team's CPUs stood
//   idle under a quota (the kernel's own throttled_time is recorded too: it
//   sums over the group's CPUs and counts no thread);
// - behind other processes: waiting up to the CPU time that others used on
//   the team's CPUs (/proc/stat's busy time less the team's run time);
// - behind the team's own members: the rest of the waiting;
// - taken by the hypervisor: the steal of the team's CPUs in proportion to
//   each member's running;
// - idle and the output lock: the rest of a member's time, neither on a CPU
//   nor waiting for one, split at its last line.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/cgroup.hpp"
#include "host/probe.hpp"
#include "model/sharing.hpp"
#include "account/counters.hpp"
#include "run/timeline.hpp"

namespace factorize {

struct AccountInput {
    std::vector<TeamReading> readings;      // in time order; the first at the banner
    int64_t team = 0;
    std::vector<double> member_finish_ms;   // each member's last line, -1 for none (index = member)
    std::vector<uint64_t> member_tests;     // each member's remainder tests
    uint64_t cpus = 1;                      // the CPUs the team may use
    Dividers dividers;
    CpuLimits limits;
    std::optional<double> benchmark_elapsed;  // as the benchmark printed it
};

// Seconds by cause. Their sum is the span times the threads accounted.
struct TimeParts {
    double running = 0;
    double waiting_own = 0;       // for a CPU that the team's own members held
    double waiting_others = 0;    // for a CPU that other processes held
    double throttled = 0;         // by the CPU quota
    double stolen = 0;            // by the hypervisor
    double idle = 0;              // after its block, until the last member's last line
    double output_lock = 0;       // asleep before its block's end: the output lock, mostly
    double unaccounted = 0;       // counters that disagree (never negative parts)

    // The sum of the parts, and the parts added part by part: both walk
    // the table of parts (account/causes.hpp), so that a new part is
    // summed once it is named there.
    double total() const;
    TimeParts& operator+=(const TimeParts& other);
    double waiting() const { return waiting_own + waiting_others + throttled; }
};

// How each figure of an account was measured, in words, for the record.
struct HowMeasured {
    std::string span, causes_of_waiting, running, waiting, throttled, waiting_others, waiting_own, stolen,
        idle_and_output_lock, divider_rate;
};

struct TimeAccount {
    bool measured = false;
    std::string why_not;                    // when not measured
    double span_seconds = 0;                // banner to the last member's last line
    uint64_t threads = 0;                   // accounted
    TimeParts team;                         // summed over the threads
    bool members_known = false;             // which thread is which member
    std::string members_how;                // how that is known, or why not
    std::vector<TimeParts> members;         // index = member, when known
    bool waiting_measured = true;           // schedstat present (else CPU time alone, to a tick)
    // The divider: remainder tests per second of CPU time, each CPU second
    // worth core_seconds_per_cpu_second of a core by the SMT model.
    std::optional<double> divider_rate;
    double core_seconds_per_cpu_second = 1;
    std::vector<std::optional<double>> member_rates;  // tests per CPU second, per member
    std::optional<double> kernel_throttled_seconds;   // cpu.stat over the span
    uint64_t throttled_periods = 0;
    HowMeasured how_measured;
};

// Returns the account of a run, or one that says why it is not measured.
TimeAccount account_time(const AccountInput& input);

}  // namespace factorize
