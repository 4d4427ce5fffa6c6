// The machine's topology, from hwloc: packages, physical cores, hardware
// threads, NUMA nodes and CPU kinds, and which of them a command's CPU
// affinity covers. hwloc's own variables pose as another machine:
// HWLOC_SYNTHETIC="pack:2 core:64 pu:2" (a description), HWLOC_XMLFILE=FILE
// (lstopo's XML), HWLOC_FSROOT=DIR (a copy of another machine's /sys and
// /proc). Such a topology is not this system: the affinity is then taken as
// the whole machine, and nothing is measured on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace factorize {

// A kind of core on a hybrid processor, as hwloc ranks them: a higher
// efficiency is a faster, hungrier core; -1 where unknown.
struct CpuKind {
    int efficiency = -1;
    std::string core_type;  // hwloc's CoreType where it gives one ("IntelCore", "IntelAtom")
    std::vector<int> pus;   // the logical CPUs of this kind
};

struct Topology {
    bool loaded = false;            // false: hwloc failed, and why says so
    std::string why;
    std::string source;             // "this system", "synthetic: ...", "XML file ...", "file-system root ..."
    bool this_system = true;        // the topology is the machine this process runs on
    uint64_t packages = 0, numa_nodes = 0, cores = 0, pus = 0;
    uint64_t threads_per_core = 0;  // the most hardware threads of one core
    std::vector<CpuKind> kinds;     // empty, or one for a homogeneous machine, where hwloc says nothing

    // What the command may use: its affinity's logical CPUs grouped by
    // physical core, ascending.
    std::vector<std::vector<int>> allowed_cores;
    uint64_t allowed_pus() const;
    uint64_t allowed_threads_per_core() const;  // the most allowed threads on one core
    // Returns how many kinds the allowed CPUs are of (0 where unknown).
    uint64_t allowed_kinds() const;
};

// Reads the topology, and what affinity (logical CPUs; this process's own
// when empty) covers of it. Where the topology is not this system the
// affinity is ignored: the whole machine is allowed.
Topology read_topology(const std::vector<int>& affinity = {});

// Returns one line for people: "2 packages, 128 cores, 2 threads a core
// (256 logical CPUs), 2 NUMA nodes".
std::string topology_text(const Topology& topology);

}  // namespace factorize
