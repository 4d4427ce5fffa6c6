/*
 * Reads the machine's layout through hwloc into a Topology and renders it as one line for people.
 * read_topology loads hwloc under a scoped owner and counts packages, NUMA nodes, cores and
 * logical CPUs. It then groups the allowed logical CPUs by physical core and collects hwloc's CPU
 * kinds. The allowed set is the given affinity, or this process's own, when hwloc judges the
 * topology to be this system; otherwise it is hwloc's allowed cpuset. The Topology's methods
 * summarise allowed_cores and kinds, while topology_text reads only the counts.
 */
#include "host/topology.hpp"

#include <hwloc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "host/probe.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Owns a loaded hwloc topology.
class Loaded {
public:
    // Init and load are tracked apart: a failed init leaves nothing to destroy, a failed load
    // after init must still be destroyed, and ok() holds only after both succeed.
    Loaded() {
        if (hwloc_topology_init(&topology_) != 0) return;
        init_ = true;
        loaded_ = hwloc_topology_load(topology_) == 0;
    }
    ~Loaded() {
        if (init_) hwloc_topology_destroy(topology_);
    }
    // Copying is deleted because two owners would each destroy the same topology.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    bool ok() const { return loaded_; }
    hwloc_topology_t get() const { return topology_; }

private:
    hwloc_topology_t topology_ = nullptr;
    bool init_ = false, loaded_ = false;
};

// Returns the bitmap's set indexes in ascending order, the order hwloc's foreach macros walk them.
std::vector<int> indexes_of(hwloc_const_bitmap_t set) {
    std::vector<int> out;
    int i;
    hwloc_bitmap_foreach_begin(i, set) out.push_back(i);
    hwloc_bitmap_foreach_end();
    return out;
}

// Checks the variables in a fixed order, synthetic, then XML, then file-system root; an empty
// variable counts as unset.
std::string source_of() {
    if (const char* synthetic = getenv("HWLOC_SYNTHETIC"); synthetic && *synthetic)
        return std::string("synthetic: ") + synthetic;
    if (const char* xml = getenv("HWLOC_XMLFILE"); xml && *xml) return std::string("XML file ") + xml;
    if (const char* root = getenv("HWLOC_FSROOT"); root && *root) return std::string("file-system root ") + root;
    return "this system";
}

}  // namespace

uint64_t Topology::allowed_pus() const {
    uint64_t n = 0;
    for (const auto& core : allowed_cores) n += core.size();
    return n;
}

uint64_t Topology::allowed_threads_per_core() const {
    uint64_t most = 0;
    for (const auto& core : allowed_cores) most = std::max<uint64_t>(most, core.size());
    return most;
}

// A logical CPU may belong to no listed kind, so the result can be below kinds.size().
uint64_t Topology::allowed_kinds() const {
    if (kinds.empty()) return 0;
    std::set<size_t> seen;
    for (const auto& core : allowed_cores)
        for (int pu : core)
            for (size_t k = 0; k < kinds.size(); ++k)
                if (std::find(kinds[k].pus.begin(), kinds[k].pus.end(), pu) != kinds[k].pus.end()) seen.insert(k);
    return seen.size();
}

Topology read_topology(const std::vector<int>& affinity) {
    Topology t;
    t.source = source_of();
    Loaded loaded;
    if (!loaded.ok()) {
        t.why = "hwloc could not load the topology (" + t.source + ")";
        return t;
    }
    hwloc_topology_t topo = loaded.get();
    t.loaded = true;
    t.this_system = hwloc_topology_is_thissystem(topo) != 0;
    // hwloc may still take a described topology as this machine; the affinity is then used as for
    // the real system.
    if (t.this_system && t.source != "this system") t.source += " (taken as this system)";
    auto count = [&](hwloc_obj_type_t type) {
        const int n = hwloc_get_nbobjs_by_type(topo, type);
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    };
    t.packages = count(HWLOC_OBJ_PACKAGE);
    t.numa_nodes = count(HWLOC_OBJ_NUMANODE);
    t.cores = count(HWLOC_OBJ_CORE);
    t.pus = count(HWLOC_OBJ_PU);
    if (t.cores == 0) t.cores = t.pus;  // no core level shown: each logical CPU its own core

    std::set<int> allowed;
    if (t.this_system) {
        const std::vector<int> own = affinity.empty() ? cpu_affinity() : affinity;
        allowed.insert(own.begin(), own.end());
    } else {
        // Here the affinity is ignored, and the described machine's whole allowed cpuset counts.
        for (int pu : indexes_of(hwloc_topology_get_allowed_cpuset(topo))) allowed.insert(pu);
    }
    // threads_per_core counts every logical CPU of a core, allowed or not: a core {4,5} with only
    // 4 allowed gives threads_per_core 2 but the allowed core {4}.
    const int core_count = hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_CORE);
    if (core_count > 0) {
        for (int c = 0; c < core_count; ++c) {
            hwloc_obj_t core = hwloc_get_obj_by_type(topo, HWLOC_OBJ_CORE, static_cast<unsigned>(c));
            const std::vector<int> pus = indexes_of(core->cpuset);
            t.threads_per_core = std::max<uint64_t>(t.threads_per_core, pus.size());
            std::vector<int> mine;
            for (int pu : pus)
                if (allowed.count(pu)) mine.push_back(pu);
            if (!mine.empty()) t.allowed_cores.push_back(mine);
        }
    } else {
        t.threads_per_core = 1;
        // Each allowed logical CPU becomes its own core, ascending because std::set keeps them
        // ordered.
        for (int pu : allowed) t.allowed_cores.push_back({pu});
    }

    // A homogeneous machine may report no kinds, which leaves kinds empty.
    const int kinds = hwloc_cpukinds_get_nr(topo, 0);
    for (int k = 0; k < kinds; ++k) {
        // The bitmap is freed whether or not the query succeeds; a kind whose query fails is left
        // out.
        hwloc_bitmap_t set = hwloc_bitmap_alloc();
        int efficiency = -1;
        unsigned nr_infos = 0;
        struct hwloc_info_s* infos = nullptr;
        if (hwloc_cpukinds_get_info(topo, static_cast<unsigned>(k), set, &efficiency, &nr_infos, &infos, 0) == 0) {
            CpuKind kind;
            kind.efficiency = efficiency;
            kind.pus = indexes_of(set);
            for (unsigned i = 0; i < nr_infos; ++i)
                if (std::string(infos[i].name) == "CoreType") kind.core_type = infos[i].value;
            t.kinds.push_back(kind);
        }
        hwloc_bitmap_free(set);
    }
    return t;
}

std::string topology_text(const Topology& t) {
    if (!t.loaded) return "unknown (" + t.why + ")";
    std::string s = plural(t.packages, "package", "packages") + ", " + plural(t.cores, "core", "cores") + ", " +
                    plural(t.threads_per_core, "thread", "threads") + " a core (" +
                    plural(t.pus, "logical CPU", "logical CPUs") + ")";
    if (t.numa_nodes > 0) s += ", " + plural(t.numa_nodes, "NUMA node", "NUMA nodes");
    // Kinds are mentioned only when there are at least two.
    if (t.kinds.size() > 1) s += ", " + std::to_string(t.kinds.size()) + " kinds of core";
    return s;
}

}  // namespace factorize
