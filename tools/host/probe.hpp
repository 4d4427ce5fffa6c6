// host/: the machine: processor, topology, limits, Slurm, the build that made the
// binary, and what is timed on it (the clock, the divider, a screen).
//
// What this machine is and what state it is in, read from the kernel's
// files: the host part of a run's record and of the pre-flight.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/cgroup.hpp"
#include "host/topology.hpp"

namespace factorize {

// The Slurm job a run is part of, from the variables Slurm sets.
struct SlurmContext {
    std::string job_id;
    std::optional<std::string> array_job_id, array_task_id;
    std::optional<std::string> partition, cluster;
    std::optional<std::string> cpus_on_node;     // the CPUs Slurm gave the job on this node
    std::optional<std::string> job_cpus_per_node;
    std::optional<std::string> job_nodes;        // how many nodes the job has
    std::optional<std::string> node_name;        // only when the host name may be kept
    std::optional<std::string> node_pseudonym;   // a stable stand-in for the name, with FACTORIZE_NODE_KEY
    std::optional<std::string> slurm_version;    // scontrol --version: "slurm 22.05.8"
    std::vector<std::string> features;           // the node's active features, as its controller states them
};

// Returns the stable pseudonym of a node under key: "node-" and twelve hex
// digits of SHA-256 over the key and the name. Without the key, the name
// cannot be found again from it by trying likely names.
std::string node_pseudonym(const std::string& key, const std::string& node_name);

// Reads the Slurm context, when SLURM_JOB_ID is set; the node's name only
// when with_hostname, else its pseudonym when FACTORIZE_NODE_KEY is set.
std::optional<SlurmContext> slurm_context(bool with_hostname);

struct Host {
    std::string cpu_model;                     // /proc/cpuinfo; "unknown" when absent
    std::string vendor;                        // /proc/cpuinfo's vendor_id: GenuineIntel, AuthenticAMD; "" unknown
    uint64_t logical_cpus = 0;                 // online
    std::optional<uint64_t> cores;             // physical cores, from the topology
    std::optional<uint64_t> threads_per_core;  // the most hardware threads of one core
    Topology topology;                         // hwloc's, with this process's affinity
    std::string kernel_release;                // uname -r
    std::optional<std::string> governor;       // cpufreq scaling governor, where shown
    std::optional<bool> boost;                 // turbo/boost enabled, where shown
    bool hypervisor = false;                   // a hypervisor announces itself
    std::optional<uint64_t> memory_bytes;      // MemTotal
    std::optional<double> kernel_mhz;          // the kernel's reported clock: mean "cpu MHz"
    std::map<std::string, std::string> omp_environment;  // every OMP_* variable
    std::optional<std::string> hostname;       // only when asked for
    std::optional<SlurmContext> slurm;         // when the run is a Slurm job
    CpuLimits limits;                          // this process's control group: quota, cpuset, container
};

// Reads the host now; the host name only when with_hostname.
Host probe_host(bool with_hostname = false);

// Returns the logical CPUs online, at least 1.
uint64_t logical_cpus();

// Returns the CPUs that process pid (0: this one) may run on, ascending;
// empty when they cannot be read.
std::vector<int> cpu_affinity(pid_t pid = 0);

// Returns the 1-minute load average.
std::optional<double> load_average_1min();

// These CPUs' time, summed, in /proc/stat's units: in all, busy (not idle,
// not waiting for I/O), and stolen by the hypervisor for other guests.
struct CpuTimes {
    uint64_t total = 0, busy = 0, steal = 0;
};

// Reads the CPUs' times now; zeros where /proc/stat cannot be read.
CpuTimes cpu_times(const std::vector<int>& cpus);

// Returns the share of the time between two readings that the hypervisor
// took; nothing when no time passed.
std::optional<double> steal_share(const CpuTimes& before, const CpuTimes& after);

// Returns the share of these CPUs' time that was busy (not idle, not
// waiting for I/O) over the next seconds, from /proc/stat; this process
// sleeps meanwhile. Nothing where it cannot be read.
std::optional<double> busy_share(const std::vector<int>& cpus, double seconds = 0.5);

// Returns the time now, UTC, ISO 8601 to the second.
std::string utc_now();

// Returns the OpenMP runtime that process pid has loaded, from its memory
// map: the real path of the first libgomp, libomp or libiomp mapped.
std::optional<std::string> loaded_openmp_library(pid_t pid);

}  // namespace factorize
