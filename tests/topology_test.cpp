// The machine as hwloc describes it, posed through hwloc's own variables as
// machines we do not have: a 2-socket server of 2 x 64 cores with two
// threads a core, an 8-core processor without SMT, a hybrid processor with
// two kinds of core (lstopo's XML), a copy of a machine's files, and this
// machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "host/calibrate.hpp"
#include "host/probe.hpp"
#include "host/topology.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace factorize;

// Sets one of hwloc's variables for the scope, and clears the others.
class PoseAs {
public:
    PoseAs(const char* name, const std::string& value) {
        for (const char* other : {"HWLOC_SYNTHETIC", "HWLOC_XMLFILE", "HWLOC_FSROOT"}) unsetenv(other);
        if (name) setenv(name, value.c_str(), 1);
    }
    ~PoseAs() {
        for (const char* other : {"HWLOC_SYNTHETIC", "HWLOC_XMLFILE", "HWLOC_FSROOT"}) unsetenv(other);
    }
};

TEST(Topology, ReadsMachinesWeDoNotHave) {
    struct {
        const char* context;
        const char* variable;
        std::string value;
        uint64_t packages, cores, pus, threads_per_core, numa_nodes;
        uint64_t kinds, allowed_kinds;
    } const cases[] = {
        {"2 x 64 cores, two threads a core", "HWLOC_SYNTHETIC", "pack:2 numa:1 core:64 pu:2", 2, 128, 256, 2, 2, 0, 0},
        {"8 cores without SMT", "HWLOC_SYNTHETIC", "pack:1 core:8 pu:1", 1, 8, 8, 1, 1, 0, 0},
        {"a hybrid: 4 fast cores, 4 efficient ones", "HWLOC_XMLFILE",
         std::string(FIXTURES_DIR) + "/topologies/hybrid.xml", 1, 8, 8, 1, 1, 2, 2},
    };
    for (const auto& c : cases) {
        PoseAs machine(c.variable, c.value);
        const Topology t = read_topology();
        ASSERT_TRUE(t.loaded) << c.context << ": " << t.why;
        EXPECT_FALSE(t.this_system) << c.context;
        EXPECT_NE(t.source.find(c.value), std::string::npos) << c.context << ": " << t.source;
        EXPECT_EQ(t.packages, c.packages) << c.context;
        EXPECT_EQ(t.cores, c.cores) << c.context;
        EXPECT_EQ(t.pus, c.pus) << c.context;
        EXPECT_EQ(t.threads_per_core, c.threads_per_core) << c.context;
        EXPECT_EQ(t.numa_nodes, c.numa_nodes) << c.context;
        // Not this system: the whole machine is the team's.
        EXPECT_EQ(t.allowed_cores.size(), c.cores) << c.context;
        EXPECT_EQ(t.allowed_pus(), c.pus) << c.context;
        EXPECT_EQ(t.allowed_threads_per_core(), c.threads_per_core) << c.context;
        EXPECT_EQ(t.kinds.size() > 1 ? t.kinds.size() : 0, c.kinds) << c.context;
        EXPECT_EQ(t.allowed_kinds() > 1 ? t.allowed_kinds() : 0, c.allowed_kinds) << c.context;
        // Nothing is timed on a machine that is not this one.
        const SmtFactor smt = smt_factor_for(t, std::nullopt);
        EXPECT_EQ(smt.value, 1.0) << c.context;
        EXPECT_EQ(smt.source, c.threads_per_core > 1 ? "assumed: the topology is not this system's, so nothing can be timed on it"
                                                     : "no SMT")
            << c.context;
        const Dividers d = dividers_of(t, smt.value);
        EXPECT_EQ(d.cores, c.cores) << c.context;
        EXPECT_EQ(d.threads_per_core, c.threads_per_core) << c.context;
    }
}

// HWLOC_FSROOT: a copy of a machine's /sys and /proc, as hwloc's own
// hwloc-gather-topology takes it; here, of this machine.
TEST(Topology, ReadsACopyOfAMachinesFiles) {
    const std::string gather = testing_support::find_program("hwloc-gather-topology");
    if (gather.empty()) FACTORIZE_SKIP() << "hwloc-gather-topology is not installed: apt-get install hwloc bzip2 (tools/install-prerequisites.sh test)";
    const std::string dir = testing_support::make_temp_dir();
    ASSERT_EQ(testing_support::run_process({gather, dir + "/copy"}).exit_code, 0);
    ASSERT_EQ(testing_support::run_process({"/bin/tar", "-C", dir, "-xjf", dir + "/copy.tar.bz2"}).exit_code, 0);
    Topology here;
    {
        PoseAs machine(nullptr, "");
        here = read_topology();
    }
    PoseAs machine("HWLOC_FSROOT", dir + "/copy");
    const Topology copy = read_topology();
    ASSERT_TRUE(copy.loaded) << copy.why;
    EXPECT_FALSE(copy.this_system);
    EXPECT_NE(copy.source.find("file-system root"), std::string::npos) << copy.source;
    EXPECT_EQ(copy.cores, here.cores);
    EXPECT_EQ(copy.pus, here.pus);
    EXPECT_EQ(copy.threads_per_core, here.threads_per_core);
}

TEST(Topology, ThisMachineWithItsAffinity) {
    PoseAs machine(nullptr, "");
    const Topology t = read_topology();
    ASSERT_TRUE(t.loaded) << t.why;
    EXPECT_TRUE(t.this_system);
    EXPECT_EQ(t.source, "this system");
    EXPECT_EQ(t.allowed_pus(), cpu_affinity().size());
    EXPECT_GE(t.pus, t.allowed_pus());
    // One CPU of it: one core, one thread.
    const Topology one = read_topology({cpu_affinity().front()});
    EXPECT_EQ(one.allowed_cores.size(), 1u);
    EXPECT_EQ(one.allowed_pus(), 1u);
    EXPECT_EQ(smt_factor_for(t, 1.3).source, "given");
}

}  // namespace
