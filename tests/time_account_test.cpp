// Where a run's time went, from made kernel counters: made /proc and cgroup
// trees read through FACTORIZE_FSROOT (cgroup v1 and v2, quotas along a
// group's ancestors, a kernel without schedstat), and made readings of a
// team's threads for each cause the account tells apart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cgroup.hpp"
#include "account/causes.hpp"
#include "account/counters.hpp"
#include "account/time_account.hpp"
#include "run/thread_times.hpp"
#include "run/timeline.hpp"
#include "support/hardware.hpp"
#include "support/process.hpp"

namespace {

using namespace factorize;
namespace fs = std::filesystem;

// A made file-system root, used by the readers for as long as it lives.
class MadeRoot {
public:
    MadeRoot() : dir_(testing_support::make_temp_dir()) { setenv("FACTORIZE_FSROOT", dir_.c_str(), 1); }
    ~MadeRoot() { unsetenv("FACTORIZE_FSROOT"); }
    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(dir_ + path).parent_path());
        std::ofstream(dir_ + path) << text;
    }

    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

TEST(CpuLimits, ReadsQuotaAndCpusetAsEachCgroupVersionStatesThem) {
    struct {
        const char* context;
        std::vector<std::pair<std::string, std::string>> files;
        bool measured;
        std::optional<double> cpus;
        const char* group;
        uint64_t cpuset;  // 0: not measured
    } const cases[] = {
        // cgroup v1: the cpu controller's own hierarchy.
        {"v1, no quota",
         {{"/proc/self/cgroup", "3:cpuset:/\n1:cpu,cpuacct:/job\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/cpuset.cpus", "0-3,8\n"}},
         true, std::nullopt, "/job", 5},
        {"v1, a quota of one and a half CPUs",
         {{"/proc/self/cgroup", "1:cpu:/job\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
         true, 1.5, "/job", 0},
        {"v1, a tighter quota on an ancestor binds",
         {{"/proc/self/cgroup", "1:cpu:/pod/job\n"},
          {"/sys/fs/cgroup/cpu/pod/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu/pod/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/pod/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu/pod/cpu.cfs_period_us", "100000\n"}},
         true, 0.5, "/pod", 0},
        // cgroup v2: one hierarchy, cpu.max.
        {"v2, no quota",
         {{"/proc/self/cgroup", "0::/user.slice\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpuset.cpus.effective", "0-1\n"}},
         true, std::nullopt, "/user.slice", 2},
        {"v2, docker run --cpus 2",
         {{"/proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
          {"/sys/fs/cgroup/system.slice/docker-1.scope/cpu.max", "200000 100000\n"},
          {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
         true, 2.0, "/system.slice/docker-1.scope", 0},
        // Unreadable is not "no quota".
        {"no cgroup files at all", {{"/proc/self/cgroup", "0::/gone\n"}}, false, std::nullopt, "/gone", 0},
    };
    for (const auto& c : cases) {
        MadeRoot root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        const CpuLimits limits = cpu_limits();
        EXPECT_EQ(limits.quota.measured, c.measured) << c.context;
        EXPECT_EQ(limits.quota.cpus, c.cpus) << c.context;
        EXPECT_EQ(limits.quota.group, c.group) << c.context;
        EXPECT_EQ(limits.cpuset.measured ? limits.cpuset.count : 0, c.cpuset) << c.context;
        const std::string text = quota_text(limits.quota);
        EXPECT_NE(text.find(!c.measured ? "not measured" : c.cpus ? "a CPU quota of" : "no CPU quota"), std::string::npos)
            << c.context << ": " << text;
    }
}

TEST(CpuLimits, ThrottlingIsReadInEitherVersionsUnits) {
    struct {
        const char* context;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t throttled_periods;
        double throttled_seconds;
    } const cases[] = {
        {"v1: nanoseconds",
         {{"/proc/self/cgroup", "1:cpu:/job\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.stat", "nr_periods 120\nnr_throttled 109\nthrottled_time 6280000000\n"}},
         109, 6.28},
        {"v2: microseconds",
         {{"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "100000 100000\n"},
          {"/sys/fs/cgroup/job/cpu.stat", "usage_usec 9\nnr_periods 10\nnr_throttled 4\nthrottled_usec 250000\n"}},
         4, 0.25},
    };
    for (const auto& c : cases) {
        MadeRoot root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        const std::optional<Throttling> t = throttling(cpu_limits().quota);
        ASSERT_TRUE(t) << c.context;
        EXPECT_EQ(t->throttled_periods, c.throttled_periods) << c.context;
        EXPECT_DOUBLE_EQ(t->throttled_seconds, c.throttled_seconds) << c.context;
    }
}

// The fields after the command name; the name itself may hold ") ".
std::string made_stat(int tid, uint64_t utime, uint64_t stime, uint64_t start, int cpu) {
    std::string s = std::to_string(tid) + " (a (b) c) R 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
                    std::to_string(stime) + " 0 0 20 0 2 0 " + std::to_string(start);
    for (int field = 23; field <= 38; ++field) s += " 0";
    return s + " " + std::to_string(cpu) + " 0 0 0 0 0\n";
}

TEST(ThreadTimes, ReadsSchedstatOrTheTicksOfStatWithoutIt) {
    MadeRoot root;
    root.write("/proc/50/task/50/stat", made_stat(50, 300, 20, 1000, 1));
    root.write("/proc/50/task/50/schedstat", "3200000000 150000000 77\n");
    // Created later, with a smaller id (ids wrap): still second.
    root.write("/proc/50/task/7/stat", made_stat(7, 100, 0, 1005, 0));
    const std::vector<ThreadTimes> threads = read_threads(50);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].tid, 50);
    EXPECT_EQ(threads[0].run_ns, 3200000000u);
    EXPECT_EQ(threads[0].wait_ns, 150000000u);
    EXPECT_EQ(threads[0].last_cpu, 1);
    EXPECT_EQ(threads[1].tid, 7);
    EXPECT_FALSE(threads[1].from_schedstat);
    EXPECT_FALSE(threads[1].wait_ns) << "without schedstat the waiting is not measured, not zero";
    EXPECT_EQ(threads[1].run_ns, 100u * (1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK))));
    EXPECT_TRUE(read_threads(51).empty());
}

// A team is made within one clock tick, so the ids give the order; where
// they wrapped at pid_max during the making, the small ids came last.
TEST(ThreadTimes, ATeamMadeAcrossTheIdsWrapIsInTheOrderItWasMade) {
    MadeRoot root;
    const int pid = 32750;
    const std::vector<int> made = {32750, 32760, 32767, 300, 301, 2000};
    for (size_t k = made.size(); k-- > 0;) {  // the directory's order is no help
        const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(made[k]);
        root.write(dir + "/stat", made_stat(made[k], 1, 0, k == 0 ? 990 : 1000, 0));
    }
    std::vector<int> read;
    for (const ThreadTimes& t : read_threads(pid)) read.push_back(t.tid);
    EXPECT_EQ(read, made);
}

// A process that ends while watch is reading it: a reading made between
// the benchmark's last write and watch's reading of its last line (a tick)
// finds the last member's thread already gone, and at that line neither
// the thread nor the process's threads can be read. The last member's end
// is made from the last reading that still held its thread and the
// process's own CPU clock (here the test's, which stands in for the
// benchmark's); its time since that reading is its own, not unaccounted,
// and the account runs to its last line. Before, the tick's reading was
// taken for the one to build on, had no thread to build on, and the last
// member's 0.6 s went to unaccounted, its running with them.
TEST(CounterReader, AMemberWhoseThreadEndedBeforeItsLastLineKeepsItsTime) {
    MadeRoot root;
    const pid_t pid = getpid();
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    auto thread = [&](int tid, int start, const std::string& state, uint64_t run_ms) {
        std::string stat = made_stat(tid, 0, 0, static_cast<uint64_t>(start), 0);
        stat.replace(stat.find(") R ") + 2, 1, state);
        root.write(task + std::to_string(tid) + "/stat", stat);
        root.write(task + std::to_string(tid) + "/schedstat", std::to_string(run_ms * 1000000) + " 0 1\n");
    };
    // The process's CPU clock must be ahead of the made threads' few ms.
    for (const double start = testing_support::own_thread_seconds(); testing_support::own_thread_seconds() < start + 0.03;) {
    }
    Timeline timeline;
    CounterReader counters({0}, CpuQuota{});
    thread(9001, 1, "R", 1);
    thread(9002, 2, "R", 1);
    counters.banner(pid, 2, {10, 10}, 0, timeline);
    thread(9001, 1, "R", 2);
    thread(9002, 2, "R", 2);
    counters.line(0, 10, 100, timeline);  // member 0's last line
    thread(9002, 2, "X", 2);              // member 1's thread exits
    counters.tick(700);
    fs::remove_all(root.path() + task);   // and then the whole process
    counters.line(1, 10, 750, timeline);  // member 1's last line, read late

    AccountInput in;
    in.readings = counters.readings();
    in.team = 2;
    in.cpus = 1;
    in.dividers = Dividers{1, 1, 1};
    in.member_finish_ms = {100, 750};
    in.member_tests = {10, 10};
    const TimeAccount account = account_time(in);
    ASSERT_TRUE(account.measured) << account.why_not;
    EXPECT_NEAR(account.span_seconds, 0.75, 1e-9) << "the account runs to the last member's last line";
    ASSERT_TRUE(account.members_known) << account.members_how;
    const TimeParts& last = account.members[1];
    EXPECT_NEAR(last.unaccounted, 0, 1e-9);
    EXPECT_NEAR(last.running + last.waiting(), 0.651, 1e-6) << "its 1 ms to 0.1 s, and busy from there to its last line";
    EXPECT_GT(last.running, 0.02) << "the process's CPU time since, which is the last member's";
}

// A team's readings made second by second: each thread's run and wait in
// seconds over each second, the CPUs' busy and steal shares.
struct Second {
    std::vector<double> run, wait;
    double busy_cpus;   // of the team's CPUs, in CPUs (the team's running included)
    double steal = 0;   // share of the CPUs' time
};

AccountInput made_input(const std::vector<Second>& seconds, uint64_t cpus, std::vector<double> finish_ms,
                        std::vector<uint64_t> tests, std::optional<double> quota = std::nullopt) {
    AccountInput in;
    const size_t threads = seconds.front().run.size();
    in.team = static_cast<int64_t>(threads);
    in.cpus = cpus;
    in.dividers = Dividers{cpus, 1, 1};
    in.member_finish_ms = std::move(finish_ms);
    in.member_tests = std::move(tests);
    in.limits.quota.measured = true;
    in.limits.quota.cpus = quota;
    std::vector<uint64_t> run(threads, 0), wait(threads, 0);
    CpuTimes times;
    for (size_t s = 0; s <= seconds.size(); ++s) {
        TeamReading r;
        r.ms = 1000.0 * static_cast<double>(s);
        for (size_t k = 0; k < threads; ++k) {
            ThreadTimes t;
            t.tid = static_cast<pid_t>(100 + k);
            t.run_ns = run[k];
            t.wait_ns = wait[k];
            r.threads.push_back(t);
        }
        r.cpus = times;
        in.readings.push_back(r);
        if (s == seconds.size()) break;
        for (size_t k = 0; k < threads; ++k) {
            run[k] += static_cast<uint64_t>(seconds[s].run[k] * 1e9);
            wait[k] += static_cast<uint64_t>(seconds[s].wait[k] * 1e9);
        }
        // /proc/stat in ticks of 1 ms over the team's CPUs.
        times.total += 1000 * cpus;
        times.steal += static_cast<uint64_t>(seconds[s].steal * 1000.0 * static_cast<double>(cpus));
        times.busy += static_cast<uint64_t>(seconds[s].busy_cpus * 1000);
    }
    return in;
}

TEST(TimeAccount, TellsTheCausesApartAndAddsUpToTheSpan) {
    struct {
        const char* context;
        AccountInput input;
        TimeParts team;  // expected, seconds
        double divider;  // expected tests per CPU second
    } const cases[] = {
        {"two members on their own CPUs; member 1 done after 2 s",
         made_input({{{1, 1}, {0, 0}, 2}, {{1, 1}, {0, 0}, 2}, {{1, 0}, {0, 0}, 1}, {{1, 0}, {0, 0}, 1}}, 2,
                    {4000, 2000}, {4000, 2000}),
         {6, 0, 0, 0, 0, 2, 0, 0}, 1000},
        {"a quota of one CPU: each member runs half of each second",
         made_input({{{0.5, 0.5}, {0.5, 0.5}, 1}, {{0.5, 0.5}, {0.5, 0.5}, 1}}, 2, {2000, 2000}, {1000, 1000}, 1.0),
         {2, 0, 0, 2, 0, 0, 0, 0}, 1000},
        {"a busy neighbour on one of the two CPUs",
         made_input({{{0.5, 1}, {0.5, 0}, 2}, {{0.5, 1}, {0.5, 0}, 2}}, 2, {2000, 2000}, {1000, 2000}),
         {3, 0, 1, 0, 0, 0, 0, 0}, 1000},
        {"four members on one CPU",
         made_input({{{0.25, 0.25, 0.25, 0.25}, {0.75, 0.75, 0.75, 0.75}, 1}}, 1, {1000, 1000, 1000, 1000},
                    {250, 250, 250, 250}),
         {1, 3, 0, 0, 0, 0, 0, 0}, 1000},
        {"the hypervisor takes a fifth of the CPUs",
         made_input({{{0.8, 0.8}, {0, 0}, 1.6, 0.2}}, 2, {1000, 1000}, {800, 800}), {1.6, 0, 0, 0, 0.4, 0, 0, 0},
         1000},
        {"a member asleep on the output lock before its last line",
         made_input({{{0.9, 1}, {0, 0}, 1.9}}, 2, {1000, 1000}, {900, 1000}), {1.9, 0, 0, 0, 0, 0, 0.1, 0}, 1000},
    };
    for (const auto& c : cases) {
        const TimeAccount a = account_time(c.input);
        ASSERT_TRUE(a.measured) << c.context << ": " << a.why_not;
        EXPECT_TRUE(a.members_known) << c.context << ": " << a.members_how;
        const TimeParts& t = a.team;
        EXPECT_NEAR(t.running, c.team.running, 1e-6) << c.context;
        EXPECT_NEAR(t.waiting_own, c.team.waiting_own, 1e-6) << c.context;
        EXPECT_NEAR(t.waiting_others, c.team.waiting_others, 1e-6) << c.context;
        EXPECT_NEAR(t.throttled, c.team.throttled, 1e-6) << c.context;
        EXPECT_NEAR(t.stolen, c.team.stolen, 1e-6) << c.context;
        EXPECT_NEAR(t.idle, c.team.idle, 1e-6) << c.context;
        EXPECT_NEAR(t.output_lock, c.team.output_lock, 1e-6) << c.context;
        EXPECT_NEAR(t.total(), a.span_seconds * static_cast<double>(c.input.team), 1e-6) << c.context;
        ASSERT_TRUE(a.divider_rate) << c.context;
        EXPECT_NEAR(*a.divider_rate, c.divider, 1e-6) << c.context << ": tests per second of CPU time";
    }
}

// A member's thread missing from the last reading (the process was ending
// as it was read): the second it was not seen, before its last line, is
// unaccounted, once; the parts still add up to the span. It was counted
// twice, and the member's parts came to more than the run.
TEST(TimeAccount, ATimeNotSeenIsCountedOnce) {
    AccountInput in = made_input({{{1, 1}, {0, 0}, 2}, {{1, 1}, {0, 0}, 2}, {{0, 1}, {0, 0}, 1}}, 2, {2000, 3000}, {10, 10});
    std::vector<ThreadTimes>& last = in.readings.back().threads;
    last.erase(last.begin() + 1);
    const TimeAccount account = account_time(in);
    ASSERT_TRUE(account.members_known) << account.members_how;
    const TimeParts& member = account.members[1];
    EXPECT_NEAR(member.total(), account.span_seconds, 1e-9);
    EXPECT_NEAR(member.running, 2, 1e-9);
    EXPECT_NEAR(member.unaccounted, 1, 1e-9) << "busy, unseen, from the reading at 2 s to its last line";
}

// Two members on the two hardware threads of one core share its divider:
// a CPU second of each is worth what the SMT model says of a core.
TEST(TimeAccount, CountsACoreOnceWhereMembersShareItsHardwareThreads) {
    AccountInput smt = made_input({{{1, 1}, {0, 0}, 2}}, 2, {1000, 1000}, {600, 600});
    smt.dividers = Dividers{1, 2, 1.2};
    const TimeAccount a = account_time(smt);
    EXPECT_DOUBLE_EQ(a.core_seconds_per_cpu_second, 0.6) << "1.2 cores' division over 2 threads";
    ASSERT_TRUE(a.divider_rate);
    EXPECT_NEAR(*a.divider_rate, 1200 / (2 * 0.6), 1e-6) << "tests per core-second: one core alone would make 1000";
    EXPECT_NE(a.how_measured.divider_rate.find("SMT factor 1.20"), std::string::npos);
}

TEST(TimeAccount, AccountsTheTeamAsAWholeWhenMembersCannotBeToldApart) {
    // Thread 1 keeps running after member 1's last line: it is not member 1.
    AccountInput swapped = made_input({{{1, 1}, {0, 0}, 2}, {{0, 1}, {0, 0}, 1}}, 2, {2000, 1000}, {2000, 1000});
    TimeAccount a = account_time(swapped);
    ASSERT_TRUE(a.measured);
    EXPECT_FALSE(a.members_known);
    EXPECT_NE(a.members_how.find("not the members"), std::string::npos) << a.members_how;
    EXPECT_TRUE(a.members.empty());
    EXPECT_NEAR(a.team.total(), 4, 1e-6);
    EXPECT_NEAR(*a.divider_rate, 1000, 1e-6) << "the team's tests over the team's CPU time";

    // A wrapper's extra thread: three threads for a team of two.
    AccountInput extra = made_input({{{1, 1, 0}, {0, 0, 0}, 2}}, 2, {1000, 1000}, {1000, 1000});
    extra.team = 2;
    a = account_time(extra);
    EXPECT_FALSE(a.members_known);
    EXPECT_NE(a.members_how.find("3 threads for a team of 2"), std::string::npos) << a.members_how;

    // Read once only: no account, and why.
    AccountInput once = made_input({{{1}, {0}, 1}}, 1, {1000}, {1000});
    once.readings.resize(1);
    a = account_time(once);
    EXPECT_FALSE(a.measured);
    EXPECT_NE(a.why_not, "");
}

TEST(TimeAccount, SaysWhereTheTimeWentInWordsLargestFirst) {
    AccountInput quota =
        made_input({{{0.5, 0.5}, {0.5, 0.5}, 1}, {{0.5, 0.5}, {0.5, 0.5}, 1}}, 2, {2000, 2000}, {1000, 1000}, 1.0);
    EXPECT_EQ(where_time_went(account_time(quota)), "2.0 s a member: 1.0 s dividing, 1.0 s throttled by the CPU quota");
}

}  // namespace
