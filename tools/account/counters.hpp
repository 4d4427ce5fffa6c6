// Reading the kernel along a run: the benchmark's process found among the
// command's descendants, and every thread's schedstat and CPU time, the
// team's CPUs' /proc/stat and the control group's throttling, read at the
// banner, at each member's last line and twice a second. What the readings
// mean is the time account's (account/time_account.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "host/cgroup.hpp"
#include "host/probe.hpp"
#include "run/thread_times.hpp"
#include "run/timeline.hpp"

namespace factorize {

// One reading of the team's counters.
struct TeamReading {
    double ms = 0;                          // since the watch began
    std::vector<ThreadTimes> threads;       // every thread of the benchmark, in creation order
    CpuTimes cpus;                          // the team's CPUs, from /proc/stat
    std::optional<Throttling> throttling;   // the binding group's, where measured
};

// How often the whole team is read between the members' last lines.
constexpr double kTeamReadingMs = 500;

// Reads the benchmark's counters along a run: every thread at the banner,
// at each member's last line and every kTeamReadingMs; the member's own
// thread at each of its lines, for the timeline's per-number CPU time.
class CounterReader {
public:
    CounterReader(std::vector<int> cpus, CpuQuota quota) : cpus_(std::move(cpus)), quota_(std::move(quota)) {}
    // At the banner: finds the benchmark (child, or the descendant with the
    // team's threads), learns the CPUs its threads may use, reads it, and
    // notes each member's CPU time.
    void banner(pid_t child, int64_t team, const std::vector<uint64_t>& block_tests, double ms, Timeline& timeline);
    // At a line of member's: notes its CPU time, and reads the team when the
    // line ends the member's block.
    void line(int64_t member, uint64_t tests, double ms, Timeline& timeline);
    // Reads the team when kTeamReadingMs have passed since the last reading.
    void tick(double ms);
    // Returns the readings, ending at the last member's last line where
    // every block was done.
    std::vector<TeamReading> readings() const;
    // Returns the CPUs the team's threads may use, every thread's together,
    // as learnt at the banner; empty before it. A runtime that binds its
    // threads (OMP_PROC_BIND) has bound the first to one place by then, so
    // the process's own mask, read at its start, may already be that place
    // alone.
    const std::vector<int>& team_affinity() const { return team_affinity_; }
    // Returns the CPUs whose times are read beside the team's.
    const std::vector<int>& cpus() const { return cpus_; }

private:
    void read_all(double ms);
    // Says whether the last reading is at ms and holds thread tid.
    bool read_at(double ms, pid_t tid) const;
    // Returns the reading at ms of a process that ended before its last
    // member's thread could be read, or nothing.
    std::optional<TeamReading> ended_reading(size_t member, double ms) const;

    std::vector<int> cpus_;
    std::vector<int> team_affinity_;
    CpuQuota quota_;
    pid_t pid_ = 0;
    std::vector<pid_t> member_tids_;     // when there is one thread a member
    std::vector<uint64_t> left_;         // each member's tests still to come
    size_t members_left_ = 0;
    std::vector<TeamReading> readings_;
    std::optional<size_t> all_done_at_;  // the reading at the last block's end
};

// Returns thread tid's times in a reading, or nothing when it was not read.
const ThreadTimes* find_thread(const TeamReading& reading, pid_t tid);

}  // namespace factorize
