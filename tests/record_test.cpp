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
#include "text/format.hpp"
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

// Pins the test's thread to cpu while it lives, then gives its affinity back
// (also when an assertion ends the test early).
class PinnedTo {
public:
    explicit PinnedTo(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_getaffinity(0, sizeof before_, &before_);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~PinnedTo() { sched_setaffinity(0, sizeof before_, &before_); }
    PinnedTo(const PinnedTo&) = delete;
    PinnedTo& operator=(const PinnedTo&) = delete;

private:
    cpu_set_t before_;
};

// The estimate is the clock the test's own chain finds on this CPU in the
// same stretch (timed just before it and just after), not merely a number
// between 0.1 and 10 GHz: a wrong count of additions per iteration, or a
// time in the wrong unit, is off by a factor, and chains too short to time
// read 3 to 8 % low. A VM's clock wanders between moments, so the closest
// of three tries counts. Measured here (Intel Xeon VM), the estimate over
// the own chain: 0.992 to 1.002 in five quiet runs, the own chain itself
// moving up to 4 % between its two timings.
TEST(ClockEstimate, IsTheClockAnIndependentChainFindsAroundIt) {
    const std::vector<int> cpus = cpu_affinity();
    ASSERT_FALSE(cpus.empty());
    const PinnedTo pinned(cpus.front());
    std::string tries;
    double closest = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<double> own_before = testing_support::own_chain_hz();
        const std::optional<ClockEstimate> estimate = estimate_clock({cpus.front()});
        const std::optional<double> own_after = testing_support::own_chain_hz();
        ASSERT_TRUE(estimate && own_before && own_after) << "x86-64 has the addition chain";
        const double own = (*own_before + *own_after) / 2;
        const double ratio = estimate->hz / own;
        tries += std::to_string(estimate->hz / 1e9) + " GHz [" + std::to_string(estimate->median_low_hz / 1e9) + ", " +
                 std::to_string(estimate->median_high_hz / 1e9) + "] against " + std::to_string(*own_before / 1e9) +
                 " and " + std::to_string(*own_after / 1e9) + " GHz; ";
        if (attempt == 0 || std::fabs(ratio - 1) < std::fabs(closest - 1)) closest = ratio;
        if (std::fabs(ratio - 1) < 0.02) break;
    }
    EXPECT_NEAR(closest, 1.0, 0.05) << tries;
    RecordProperty("clock_tries", tries);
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
        ClockVerdict v = judge_clock({c.before, std::nullopt, c.after}, c.kernel_mhz, 5e8);
        ASSERT_EQ(v.flags.size(), c.flags) << c.context;
        if (c.flags) {
            EXPECT_NE(v.flags[0].find(c.says), std::string::npos) << c.context << ": " << v.flags[0];
        }
    }
    ClockVerdict v = judge_clock({at3ghz, std::nullopt, at3ghz}, 3000, 5e8);
    EXPECT_DOUBLE_EQ(v.cycles_per_test().value_or(0), 6.0);
}

// Returns an estimate at hz whose median is known within spread either way.
ClockEstimate estimate_at(double hz, double spread = 0.005, int tries = 22) {
    ClockEstimate e;
    e.hz = hz;
    e.median_low_hz = hz * (1 - spread);
    e.median_high_hz = hz * (1 + spread);
    e.low_hz = hz * (1 - 4 * spread);
    e.high_hz = hz * (1 + 4 * spread);
    e.tries = tries;
    return e;
}

// The run's clock from the moments it was timed at: a clock that moved
// between them widens the interval until it holds every moment's clock, so
// that the run's own clock, wherever between them it was, lies within it.
TEST(ClockVerdict, AClockThatMovedGivesAWideIntervalNotAWrongPoint) {
    struct {
        const char* context;
        ClockMoments moments;
        double low_ghz, high_ghz;  // the interval must hold these
        double widest;             // and be no wider, high / low - 1
        bool changed_flag;
    } const cases[] = {
        {"held still", {estimate_at(3.45e9), std::nullopt, estimate_at(3.45e9)}, 3.45, 3.45, 0.011, false},
        {"moved from 3.5 to 2.8 GHz", {estimate_at(3.5e9), std::nullopt, estimate_at(2.8e9)}, 2.8, 3.5, 0.27, true},
        {"lower along the run than around it",
         {estimate_at(3.5e9), estimate_at(3.0e9, 0.005, 100), estimate_at(3.5e9)}, 3.0, 3.5, 0.19, false},
        // A short run's four tries along it: their range is no median's
        // interval; the moments around such a run bound it.
        {"a few tries along a short run", {estimate_at(3.45e9), estimate_at(3.45e9, 0.05, 4), estimate_at(3.45e9)},
         3.45, 3.45, 0.011, false},
    };
    const double rate = 3.45e8;  // tests/s: 10 cycles at 3.45 GHz
    for (const auto& c : cases) {
        const ClockVerdict v = judge_clock(c.moments, std::nullopt, rate, published_divider_floor("GenuineIntel"));
        ASSERT_TRUE(v.hz && v.cycles) << c.context;
        EXPECT_LE(v.low_hz, c.low_ghz * 1e9) << c.context;
        EXPECT_GE(v.high_hz, c.high_ghz * 1e9) << c.context;
        EXPECT_LE(v.high_hz / v.low_hz - 1, c.widest) << c.context;
        EXPECT_GE(*v.hz, v.low_hz) << c.context;
        EXPECT_LE(*v.hz, v.high_hz) << c.context;
        // The cycles carry the clock's interval, at the same rate.
        EXPECT_NEAR(v.cycles->low, v.low_hz / rate, 1e-9) << c.context;
        EXPECT_NEAR(v.cycles->high, v.high_hz / rate, 1e-9) << c.context;
        EXPECT_FALSE(v.cycles->impossible) << c.context;
        const bool flagged = std::any_of(v.flags.begin(), v.flags.end(),
                                         [](const std::string& f) { return f.find("changed during the run") != std::string::npos; });
        EXPECT_EQ(flagged, c.changed_flag) << c.context;
    }
    // Enough tries along the run time the clock it had; the moments around
    // it only bound it. Without them, the moments' medians by their tries.
    const ClockVerdict along = judge_clock({estimate_at(2.8e9), estimate_at(3.0e9, 0.005, 16), estimate_at(3.5e9)},
                                           std::nullopt, rate);
    EXPECT_DOUBLE_EQ(*along.hz, 3.0e9);
    const ClockVerdict around = judge_clock({estimate_at(2.8e9), estimate_at(3.0e9, 0.005, 4), estimate_at(3.5e9)},
                                            std::nullopt, rate);
    EXPECT_NEAR(*around.hz, (22 * 2.8e9 + 4 * 3.0e9 + 22 * 3.5e9) / 48, 1);
}

// A cycles figure judged on its interval against the divider the vendor
// publishes (Intel's 10 cycles, published to the cycle): wholly below it a
// fault of the measurement, reaching below it shown so, and a figure
// without an interval judged as its point.
TEST(Cycles, AFigureIsJudgedOnItsInterval) {
    struct {
        const char* context;
        const char* vendor;
        double cycles, low, high;  // low = high = 0: no interval
        bool impossible, straddles;
        const char* shown;  // cycles_text's start, or the reason's
    } const cases[] = {
        {"at the divider, within its interval", "GenuineIntel", 10.1, 10.0, 10.2, false, false, "10.1 [10.0, 10.2]"},
        {"a clock read low: reaches below", "GenuineIntel", 9.7, 9.5, 9.9, false, true, "9.7 [9.5, 9.9] (reaches below"},
        {"wholly below: a fault", "GenuineIntel", 9.04, 8.9, 9.2, true, false, "9.0 [8.9, 9.2] cycles per remainder"},
        {"below, but within the rounding", "GenuineIntel", 9.4, 9.0, 9.8, false, true, "9.4 [9.0, 9.8]"},
        {"a point below the rounding: a fault", "GenuineIntel", 9.4, 0, 0, true, false, "9.40 cycles per remainder"},
        {"a point within it", "GenuineIntel", 9.6, 0, 0, false, true, "9.60 (reaches below"},
        {"a vendor without a published figure", "CentaurHauls", 4.0, 3.9, 4.1, false, false, "4.0 [3.9, 4.1]"},
        {"AMD's 7 cycles", "AuthenticAMD", 7.02, 6.95, 7.09, false, true, "7.02 [6.95, 7.09] (reaches below"},
    };
    const double rate = 1e8;
    for (const auto& c : cases) {
        const std::optional<Cycles> got = cycles_within(c.cycles * rate, c.low * rate, c.high * rate, rate,
                                                        published_divider_floor(c.vendor));
        ASSERT_TRUE(got) << c.context;
        EXPECT_EQ(got->impossible, c.impossible) << c.context;
        EXPECT_EQ(got->straddles, c.straddles) << c.context;
        const std::string shown = got->impossible ? got->why : cycles_text(*got);
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << c.context << ": " << shown;
        if (got->impossible) {
            EXPECT_NE(got->why.find("a fault of the measurement"), std::string::npos) << c.context;
        }
        EXPECT_EQ(cycles_result(got).has_value(), !c.impossible) << c.context;
    }
    EXPECT_FALSE(cycles_within(3e9, 0, 0, 0.0, std::nullopt)) << "no rate, no cycles";
}

// A figure keeps the digits its interval supports: the interval's first
// significant digit, at most two decimals.
TEST(Format, AFigureKeepsTheDigitsItsIntervalSupports) {
    struct {
        double value, low, high;
        const char* shown;
    } const cases[] = {
        {10.123, 9.9, 10.3, "10.1 [9.9, 10.3]"},
        {10.123, 10.11, 10.13, "10.12 [10.11, 10.13]"},
        {10.123, 10.121, 10.126, "10.12 [10.12, 10.13]"},
        {10.123, 10.0, 10.2, "10.1 [10.0, 10.2]"},  // a half-width of 0.1, less a rounding
        {10.123, 8, 12, "10 [8, 12]"},
        {10.123, 0, 0, "10.12"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_within(c.value, c.low, c.high), c.shown) << c.value;
}

// The clock timed along a run: tries on the CPU at the times asked, their
// estimate the clock the test's own chain finds in the same stretch, and
// stopped when asked (twice gives the same).
TEST(ClockAlong, TimesTheClockAlongARunAndStops) {
    const std::vector<int> cpus = cpu_affinity();
    ASSERT_FALSE(cpus.empty());
    const PinnedTo pinned(cpus.front());
    const std::optional<double> own_before = testing_support::own_chain_hz();
    std::optional<ClockEstimate> along;
    {
        ClockAlong timer({cpus.front()}, 0.02, 0.05);
        // The test's thread sleeps meanwhile, leaving the CPU to the tries.
        timespec nap{0, 400'000'000};
        nanosleep(&nap, nullptr);
        along = timer.stop();
        const std::optional<ClockEstimate> again = timer.stop();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->tries, along->tries);
    }
    const std::optional<double> own_after = testing_support::own_chain_hz();
    ASSERT_TRUE(along && own_before && own_after) << "x86-64 has the addition chain";
    EXPECT_GE(along->tries, 3) << "a try at 0.02 s and every 0.05 s after, for 0.4 s";
    EXPECT_EQ(along->cpus, std::vector<int>{cpus.front()});
    const double own = (*own_before + *own_after) / 2;
    EXPECT_NEAR(along->hz / own, 1, 0.08) << along->hz << " along, " << *own_before << " and " << *own_after << " own";
    EXPECT_FALSE(ClockAlong({}).stop()) << "no CPU, no tries";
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
