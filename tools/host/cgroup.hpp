// The CPU limits of the control group a process runs in, as a container
// runtime, systemd or Slurm set them: a quota (cgroup v1 cpu.cfs_quota_us and
// cpu.cfs_period_us; v2 cpu.max), the tightest along the group's ancestors,
// with its throttling counters (cpu.stat), and the CPUs of its cpuset. Read
// below FACTORIZE_FSROOT where that is set (run/kernel_files.hpp).
//
// A limit that could not be read is not measured, which is not the same as
// no limit: every figure here says which it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace factorize {

struct CpuQuota {
    bool measured = false;              // the cpu controller's files could be read
    int version = 0;                    // 1 or 2, when measured
    std::string group;                  // the group whose quota binds (the process's own when none)
    std::string files;                  // the directory read
    std::optional<double> cpus;         // quota / period; none: no quota
    std::optional<int64_t> quota_us, period_us;
};

struct CpuSet {
    bool measured = false;
    std::string cpus;                   // as the kernel lists them, "0-3,8"
    uint64_t count = 0;
};

// Throttling so far, from the binding group's cpu.stat.
struct Throttling {
    uint64_t periods = 0, throttled_periods = 0;
    double throttled_seconds = 0;       // summed over the group's CPUs, as the kernel counts it
};

struct CpuLimits {
    CpuQuota quota;
    CpuSet cpuset;
    bool in_container = false;          // /proc/stat then describes the host, not the container
    std::string container_why;          // how that is known
};

// Reads the limits of process pid (0: this one).
CpuLimits cpu_limits(pid_t pid = 0);

// Reads the binding group's throttling now; nothing where not measured.
std::optional<Throttling> throttling(const CpuQuota& quota);

// Returns the count of CPUs in a kernel CPU list such as "0-3,8".
uint64_t cpu_list_count(const std::string& list);

// Returns the quota in words: "a quota of 1.5 CPUs (cgroup v1 /x:
// cpu.cfs_quota_us 150000 per 100000)", "no CPU quota", or "CPU quota not
// measured".
std::string quota_text(const CpuQuota& quota);

}  // namespace factorize
