// The parts of a run's record: the hash that names the binary, the clock
// estimate, the timeline's per-core rate, the pre-flight and the team it
// expects, and what is flagged about the clock.
#include <gtest/gtest.h>
#include <algorithm>
#include <ctime>
#include <sched.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/calibrate.hpp"
#include "host/clock.hpp"
#include "host/probe.hpp"
#include "host/preflight.hpp"
#include "record/record.hpp"
#include "host/sha256.hpp"
#include "run/timeline.hpp"
#include "support/hardware.hpp"

namespace {

using namespace factorize;

// Returns the timeline section of the record of a guided run with this
// timeline: the record is its only author.
nlohmann::json timeline_section(const Timeline& timeline) {
    VerifyResult result;
    RunFacts facts;
    facts.made_by = "test";
    facts.result = &result;
    facts.guided.emplace().timeline = &timeline;
    return make_record(facts)["timeline"];
}

TEST(Sha256, MatchesTheStandardVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, and a length that ends exactly where padding must spill over.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ClockEstimate, IsPositiveAndRepeatable) {
    std::optional<ClockEstimate> first = estimate_clock();
    std::optional<ClockEstimate> second = estimate_clock();
    ASSERT_TRUE(first && second) << "x86-64 has the addition chain";
    EXPECT_GT(first->hz, 1e8);
    EXPECT_LT(first->hz, 1e10);
    EXPECT_LE(first->low_hz, first->hz);
    EXPECT_GE(first->high_hz, first->hz);
    EXPECT_FALSE(first->cpus.empty());
    // Medians of many tries on the same cores: a loaded machine may slow a
    // try, but not the median by a fifth.
    EXPECT_NEAR(second->hz / first->hz, 1.0, 0.2) << first->hz << " then " << second->hz;
}

// The estimate is the clock the test's own chain finds, on this CPU, not
// merely a number between 0.1 and 10 GHz: a wrong count of additions per
// iteration, or a time in the wrong unit, is off by a factor. A VM's clock
// wanders between two moments, so the closest of three pairs counts.
// Measured here (Intel Xeon VM): single pairs 0.2 to 4.3 % apart on a
// quiet machine, 4.5 to 10 % with the other tests running beside it, the
// closest of three within 4.7 %.
TEST(ClockEstimate, IsTheClockAnIndependentChainFinds) {
    std::string pairs;
    double closest = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        cpu_set_t one;
        CPU_ZERO(&one);
        const std::optional<ClockEstimate> estimate = estimate_clock();
        ASSERT_TRUE(estimate) << "x86-64 has the addition chain";
        CPU_SET(estimate->cpus.front(), &one);
        cpu_set_t before;
        sched_getaffinity(0, sizeof before, &before);
        sched_setaffinity(0, sizeof one, &one);
        const std::optional<double> own = testing_support::own_chain_hz();
        sched_setaffinity(0, sizeof before, &before);
        ASSERT_TRUE(own);
        const double ratio = estimate->hz / *own;
        pairs += std::to_string(estimate->hz / 1e9) + " GHz against " + std::to_string(*own / 1e9) + " GHz; ";
        if (attempt == 0 || std::fabs(ratio - 1) < std::fabs(closest - 1)) closest = ratio;
        if (std::fabs(ratio - 1) < 0.03) break;
    }
    EXPECT_NEAR(closest, 1.0, 0.08) << pairs;
    RecordProperty("clock_pairs", pairs);
}

TEST(ClockVerdict, FlagsWhatLooksWrong) {
    ClockEstimate at3ghz;
    at3ghz.hz = 3e9;
    ClockEstimate at2ghz;
    at2ghz.hz = 2e9;
    struct {
        const char* context;
        std::optional<ClockEstimate> before, after;
        std::optional<double> kernel_mhz;
        size_t flags;
        const char* says;
    } const cases[] = {
        {"agrees with the kernel", at3ghz, at3ghz, 3000, 0, ""},
        {"far above the kernel's clock", at3ghz, at3ghz, 2100, 1, "above the kernel's reported clock"},
        {"far below it", at2ghz, at2ghz, 3000, 1, "below the kernel's reported clock"},
        {"the clock changed during the run", at3ghz, at2ghz, std::nullopt, 1, "changed during the run"},
        {"no estimate", std::nullopt, std::nullopt, 3000, 1, "no estimate"},
    };
    for (const auto& c : cases) {
        ClockVerdict v = judge_clock(c.before, c.after, c.kernel_mhz, 5e8);
        ASSERT_EQ(v.flags.size(), c.flags) << c.context;
        if (c.flags) {
            EXPECT_NE(v.flags[0].find(c.says), std::string::npos) << c.context << ": " << v.flags[0];
        }
    }
    ClockVerdict v = judge_clock(at3ghz, at3ghz, 3000, 5e8);
    EXPECT_DOUBLE_EQ(v.cycles_per_test.value_or(0), 6.0);
}

// Two members at a steady 1e8 tests/s, one slowing to half in the second
// half of the run: the rate numbers, the median, and the trend show it.
TEST(Timeline, MeasuresThePerCoreRateNumberByNumber) {
    Timeline timeline;
    timeline.banner(100);
    double clock[2] = {100, 100};
    for (int i = 0; i < 40; ++i)
        for (int member = 0; member < 2; ++member) {
            double rate = (member == 1 && i >= 20) ? 5e7 : 1e8;
            uint64_t tests = 50'000'000;  // 0.5 s at full speed
            clock[member] += static_cast<double>(tests) / rate * 1000;
            timeline.add({static_cast<uint64_t>(1000 + 2 * i + member), tests, member}, clock[member]);
            // A short number right after: too short to time, but its time counts.
            clock[member] += 5;
            timeline.add({static_cast<uint64_t>(5000 + 2 * i + member), 500'000, member}, clock[member]);
        }
    std::vector<RateSample> samples = timeline.rate_samples();
    ASSERT_EQ(samples.size(), 80u) << "only the long numbers are timed";
    EXPECT_DOUBLE_EQ(samples[0].rate, 5e7 / 0.5);
    std::optional<RateStats> stats = rate_stats(samples);
    ASSERT_TRUE(stats);
    EXPECT_DOUBLE_EQ(stats->median, 1e8);
    EXPECT_DOUBLE_EQ(stats->p10, 5e7);
    ASSERT_TRUE(stats->trend);
    EXPECT_LT(*stats->trend, -0.2) << "the slow second half must show";
    std::vector<double> finish = timeline.member_finish_ms();
    ASSERT_EQ(finish.size(), 2u);
    EXPECT_DOUBLE_EQ(finish[0], clock[0]);
    EXPECT_DOUBLE_EQ(finish[1], clock[1]);

    nlohmann::json j = timeline_section(timeline);
    EXPECT_EQ(j["number"].size(), 160u);
    EXPECT_EQ(j["per_core_rate"]["samples"], 80);
}

TEST(Timeline, WithoutABannerOrSamplesSaysNothing) {
    Timeline timeline;
    timeline.add({7, 10, 0}, 50);
    EXPECT_TRUE(timeline.rate_samples().empty());
    EXPECT_FALSE(rate_stats({}).has_value());
    EXPECT_TRUE(timeline_section(timeline)["per_core_rate"]["median"].is_null());
}

// The SMT factor's measurement is reported, not asserted (it is a timing,
// and a virtual machine lends its CPUs): what is tested is that a CPU the
// process cannot use gives no factor rather than a made-up one.
TEST(SmtFactor, ACpuThatCannotBeUsedGivesNone) {
    const std::vector<int> cpus = cpu_affinity();
    ASSERT_FALSE(cpus.empty());
    EXPECT_FALSE(measure_pair_factor(cpus[0], 1023, 0.05)) << "CPU 1023 is not this process's";
    EXPECT_FALSE(measure_pair_factor(1023, cpus[0], 0.05));
    std::optional<double> turns = measure_pair_factor(cpus[0], cpus[0], 0.05);
    ASSERT_TRUE(turns);
    EXPECT_GT(*turns, 0);
}

TEST(Preflight, WarnsAboutWhatMakesARunUnfitToCompare) {
    const nlohmann::json gcc_release = {{"compiler_id", "GNU"}, {"build_type", "Release"}, {"compile_flags", "-O3 -fopenmp"}};
    const nlohmann::json clang_debug = {{"compiler_id", "Clang"}, {"build_type", "Debug"}, {"compile_flags", "-g -O0"}};
    struct {
        const char* context;
        PreflightFacts facts;
        std::vector<std::string> says;  // in order; empty for nothing
    } const cases[] = {
        {"an idle, dedicated machine", {0.02, "performance", 2, 2, 2, true, gcc_release, false}, {}},
        {"busy CPUs", {0.6, "performance", 2, 2, 2, true, gcc_release, false}, {"warning: the CPUs were 60 % busy"}},
        {"a little background work is idle", {0.1, "performance", 2, 2, 2, true, gcc_release, false}, {}},
        {"a saving governor", {0.0, "powersave", 2, 2, 2, true, gcc_release, false}, {"\"powersave\", not \"performance\""}},
        {"a forced affinity: more members than CPUs", {0.0, std::nullopt, 4, 1, 1, true, gcc_release, false},
         {"a team of 4 on 1 CPUs"}},
        {"members sharing cores: a note", {0.0, std::nullopt, 4, 4, 2, true, gcc_release, false},
         {"note: a team of 4 on 2 cores"}},
        {"a hybrid processor", {0.0, std::nullopt, 2, 2, 2, true, gcc_release, false, 2},
         {"warning: the CPUs it may use are of 2 kinds of core"}},
        {"an unknown build", {0.0, std::nullopt, 2, 2, 2, true, std::nullopt, false}, {"build is unknown"}},
        {"an unoptimized clang build", {0.0, std::nullopt, 2, 2, 2, true, clang_debug, false},
         {"not optimized for speed (-O0, build type \"Debug\")", "built by Clang, not GCC"}},
        {"a virtual machine: a note", {0.0, std::nullopt, 2, 2, 2, true, gcc_release, true}, {"note: a hypervisor"}},
    };
    for (const auto& c : cases) {
        std::string text = preflight_text(preflight(c.facts));
        if (c.says.empty()) {
            EXPECT_EQ(text, "") << c.context;
        }
        size_t at = 0;
        for (const std::string& said : c.says) {
            at = text.find(said, at);
            EXPECT_NE(at, std::string::npos) << c.context << ": expected \"" << said << "\" in\n" << text;
        }
    }
}

// A container's limits: the quota the runtime does not see, a cpuset, and
// a quota that could not be read, which is not the same as none.
TEST(Preflight, NamesACpuQuotaOrCpusetNarrowerThanTheTeam) {
    auto limits = [](bool measured, std::optional<double> cpus, uint64_t cpuset, const char* container) {
        CpuLimits l;
        l.quota.measured = measured;
        l.quota.version = 2;
        l.quota.group = "/pod";
        l.quota.cpus = cpus;
        if (cpus) {
            l.quota.quota_us = static_cast<int64_t>(*cpus * 100000);
            l.quota.period_us = 100000;
        }
        l.cpuset = {cpuset > 0, cpuset > 0 ? "0-" + std::to_string(cpuset - 1) : "", cpuset};
        l.container_why = container;
        l.in_container = *container != '\0';
        return l;
    };
    struct {
        const char* context;
        CpuLimits limits;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } const cases[] = {
        {"no quota", limits(true, std::nullopt, 2, ""), {}, {"quota"}},
        {"a quota the team fits", limits(true, 2.0, 2, ""), {}, {"quota"}},
        {"a quota of one CPU for a team of 2",
         limits(true, 1.0, 2, ""),
         {"warning: a CPU quota of 1 CPU (cgroup v2 /pod: cpu.max 100000 100000) for a team of 2", "OMP_NUM_THREADS=1"},
         {}},
        {"an unreadable quota", limits(false, std::nullopt, 0, ""), {"note: the CPU quota could not be read"}, {}},
        {"a cpuset of one CPU", limits(true, std::nullopt, 1, ""), {"warning: the control group's cpuset is 1 CPU (0-0) for a team of 2"},
         {}},
        {"a container", limits(true, std::nullopt, 2, "/.dockerenv exists"),
         {"note: in a container (/.dockerenv exists): /proc/stat describes the whole host"}, {}},
    };
    for (const auto& c : cases) {
        PreflightFacts facts{0.0, "performance", 2, 2, 2, true, nlohmann::json{{"compiler_id", "GNU"}, {"compile_flags", "-O2"}},
                             false};
        facts.limits = c.limits;
        const std::string text = preflight_text(preflight(facts));
        for (const std::string& said : c.says) EXPECT_NE(text.find(said), std::string::npos) << c.context << "\n" << text;
        for (const std::string& not_said : c.never)
            EXPECT_EQ(text.find(not_said), std::string::npos) << c.context << "\n" << text;
        if (c.says.empty()) {
            EXPECT_EQ(text, "") << c.context;
        }
    }
}

TEST(Preflight, ExpectsTheTeamTheRuntimeWillGive) {
    struct {
        const char* context;
        std::map<std::string, std::string> env;
        uint64_t cpus;
        int64_t team;
    } const cases[] = {
        {"unset: the CPUs it may use", {}, 3, 3},
        {"OMP_NUM_THREADS", {{"OMP_NUM_THREADS", "8"}}, 2, 8},
        {"a nested list: the first level", {{"OMP_NUM_THREADS", "4,2"}}, 2, 4},
        {"capped by OMP_THREAD_LIMIT", {{"OMP_NUM_THREADS", "8"}, {"OMP_THREAD_LIMIT", "3"}}, 16, 3},
        {"unreadable", {{"OMP_NUM_THREADS", "many"}}, 2, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(default_team(c.env, c.cpus), c.team) << c.context;
}

}  // namespace
