// The divider's figure when the team does not own its CPUs, on the kernel's
// real mechanisms: a control group with a CPU quota that the test makes and
// removes, many more members than CPUs, and a busy process beside a member.
// In each the run's time account names the cause, the parts add up to the
// elapsed time times the team, and the divider's figure (remainder tests per
// second of CPU time) stays near that of a free run of the same build.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/quota_group.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kRange = std::to_string(TIMED_FIRST) + ".." + std::to_string(TIMED_LAST);

// How far the divider's figure may move between two runs of a second or two
// on a VM whose clock wanders where the guest cannot see it. Measured here
// (Intel Xeon VM, 2026-12-13): 27 pairs of a free run and a shared one (64
// members, a busy neighbour, a quota) 0.92 to 1.06, the closest of three
// within 3.3 %; on a worse day six pairs under a quota differed by 2 to
// 20 %, the closest of three within 5 %. Timing the test's own loop of
// divisions around each run did not narrow the pairs (0.95 to 1.06), so
// the wander is within a run, not between runs. The wall clock's figure
// moves by 20 to 50 % under the same sharing. Under the quota a member
// runs about a tenth of the span and waits the rest, so a figure that took
// as little as 1 % of the span's waiting for running is off in every try:
// a build that did read 0.84 to 0.93 of free under the quota, and failed.
// A tighter bound needs longer runs or the clock along the run, which no
// counter here gives.
constexpr double kSameDivider = 0.06;

// A run of the timed range under watch; returns its record, with the CPU
// time the kernel charged the benchmark (its rusage, read by a wrapper
// between watch and the benchmark) as kernel_cpu_seconds, unless counted
// is false: then watch starts the benchmark itself.
nlohmann::json watched(const std::string& dir, const std::string& name, const std::string& team,
                       std::vector<std::string> prefix = {}, const std::map<std::string, std::string>& env = {},
                       bool counted = true) {
    ProcessOptions options;
    options.argv = prefix;
    const std::string charged = dir + "/" + name + ".cpu";
    for (const std::string& arg : {std::string(CHECK_PROGRAM), std::string("watch"), std::string("--force"), std::string("--range"), kRange,
                                   dir + "/" + name + ".log", std::string("--")})
        options.argv.push_back(arg);
    if (counted) options.argv.insert(options.argv.end(), {std::string(CPU_TIME_OF), charged});
    options.argv.push_back(TIMED_RANGE_PROGRAM);
    // Waiting passively, the runtime's idle threads do not spin between the
    // thread-count probe and the sweep: CPU time outside the span that the
    // kernel would charge (3 to 20 ms here) and no account can see.
    options.env = {{"OMP_NUM_THREADS", team}, {"OMP_WAIT_POLICY", "passive"},
                   {"FACTORIZE_PYTHON", "/nonexistent/python"}, {"TMPDIR", dir}};
    for (const auto& [key, value] : env) options.env[key] = value;
    ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0) << name << "\n" << result.err << result.out;
    nlohmann::json record = nlohmann::json::parse(read_file(dir + "/" + name + ".json"), nullptr, false);
    if (record.is_object()) {
        record["watch_output"] = result.out + result.err;
        if (counted) record["kernel_cpu_seconds"] = std::stod("0" + read_file(charged));
    }
    return record;
}

// Returns the seconds a control group has been throttled, from its own
// cpu.stat (throttled_time in ns on cgroup v1, throttled_usec on v2).
double throttled_seconds(const std::string& group) {
    std::istringstream stat(read_file(group + "/cpu.stat"));
    std::string key;
    double value = 0;
    while (stat >> key >> value) {
        if (key == "throttled_time") return value / 1e9;
        if (key == "throttled_usec") return value / 1e6;
    }
    return 0;
}

// Checks what every account must hold, and returns the divider's figure.
double check_account(const nlohmann::json& r, const std::string& name) {
    const nlohmann::json& account = r["time_account"];
    EXPECT_EQ(account["measured"], true) << name << ": " << account.dump();
    EXPECT_EQ(r["per_core"]["source"], "cpu time") << name;
    const double team = r["result"]["team"].get<double>();
    const double elapsed = r["result"]["elapsed_seconds"].get<double>();
    const double span = account["span_seconds"].get<double>();
    EXPECT_NEAR(account["team"]["total_seconds"].get<double>(), team * span, 0.01 * team * span)
        << name << ": the parts add up to the span times the team\n" << account["team"].dump();
    // That sum holds by construction; what proves the parts is the kernel's
    // own total. The members' time on a CPU is the CPU time the kernel
    // charged the benchmark, less its start and its end outside the span.
    // Measured on 2 CPUs (Intel Xeon VM, four to six runs each): 0.1 to 0.9 %
    // below free and 0.3 to 1.9 % under a fifth of a CPU; 0.5 to 5.4 % with 64 members,
    // whose 64 threads' teardown at the process's end, after the span, the
    // kernel charges too.
    // On a busy machine watch reads the banner later, and the members' first
    // tens of ms fall before the span: 2.9 % below with CI beside two busy
    // loops in 1.5 CPUs.
    const double charged = r["kernel_cpu_seconds"].get<double>();
    const double outside = team > 2 ? 0.08 : 0.04;
    EXPECT_NEAR(account["team"]["running_seconds"].get<double>(), charged, outside * charged)
        << name << ": the members ran for the CPU time the kernel charged\n" << account["team"].dump();
    // Counters that disagree (a thread misread, a member's time lost) would
    // show here. Measured: at most 0.1 % of the team's span. It lost the
    // last member's last stretch in one run in twenty (a thread read as it
    // ended), which these tries then had to step around; none in 80 runs
    // of the timed range since.
    EXPECT_LE(std::fabs(account["team"]["unaccounted_seconds"].get<double>()), 0.02 * team * span)
        << name << ": little left unaccounted\n" << account["team"].dump();
    // The span is watch's view of the benchmark's elapsed time: from the
    // banner, a few milliseconds before the sweep starts (more with many
    // threads to wake on a busy machine), to the last line; the elapsed
    // time is printed to 10 ms.
    EXPECT_NEAR(span, elapsed, 0.02 * elapsed + 0.1) << name;
    EXPECT_NE(r["watch_output"].get<std::string>().find("where the time went:"), std::string::npos) << name;
    return r["per_core"]["sustained_rate"].get<double>();
}

// Runs a free team of 2 and then the shared run, and returns the shared
// run's record, having checked that its divider's figure is the free run's.
// A VM's host may slow its CPUs for a while where the guest cannot see it
// (no steal reported): such a pair is tried again, up to three times, and
// the closest pair counts. A figure that counts the sharing (the wall
// clock's was 20 to 50 % off in every pair) fails all three.
template <typename Run>
nlohmann::json shared_beside_free(const std::string& dir, const std::string& what, Run run_shared,
                                  std::vector<std::string> prefix = {}) {
    nlohmann::json best;
    double best_ratio = 0;
    std::string tries;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const nlohmann::json free_run = watched(dir, "free", "2", prefix);
        nlohmann::json shared = run_shared();
        const double free = check_account(free_run, "free");
        const double ratio = check_account(shared, what) / free;
        tries += (tries.empty() ? "" : ", ") + std::to_string(ratio);
        if (best.is_null() || std::fabs(ratio - 1) < std::fabs(best_ratio - 1)) best = shared, best_ratio = ratio;
        if (std::fabs(ratio - 1) <= kSameDivider) break;
    }
    ::testing::Test::RecordProperty("divider_over_free", tries);
    EXPECT_NEAR(best_ratio, 1, kSameDivider) << "the divider is as fast " << what << " as free (tries: " << tries << ")";
    return best;
}

// Brings the machine's next thread ids near pid_max, so that a team made
// next is made across the wrap, as on a machine that has made many
// processes (a CI run that had, found its team's members out of order).
// Where the ids cannot be moved (not root) the team is made as it comes.
void wrap_the_ids_soon() {
    std::ifstream max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    if (!(max_file >> pid_max) || pid_max < 1000) return;
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid_max - 40;
}

TEST(CpuSharing, ManyMoreMembersThanCpusWaitForEachOther) {
    const std::string dir = make_temp_dir();
    const nlohmann::json crowd = shared_beside_free(dir, "with 64 members", [&] {
        wrap_the_ids_soon();
        return watched(dir, "crowd", "64");
    });
    const nlohmann::json& team = crowd["time_account"]["team"];
    EXPECT_EQ(crowd["time_account"]["members_known"], true) << crowd["time_account"]["members_how"];
    EXPECT_GT(team["waiting_for_own_members_seconds"].get<double>(), team["running_seconds"].get<double>())
        << "64 members on " << std::thread::hardware_concurrency() << " CPUs mostly wait for each other\n" << team.dump();
}

TEST(CpuSharing, ABusyNeighbourIsWaitingNotASlowerDivider) {
    if (std::thread::hardware_concurrency() < 2) FACTORIZE_SKIP() << "one CPU: no CPU to share with a neighbour";
    const std::string taskset = find_program("taskset");
    if (taskset.empty()) FACTORIZE_SKIP() << "taskset is not installed: apt-get install util-linux";
    const std::string dir = make_temp_dir();
    const nlohmann::json beside = shared_beside_free(
        dir, "beside a busy process",
        [&] {
            ProcessOptions busy_options;
            busy_options.argv = {taskset, "-c", "0", "/bin/sh", "-c", "while :; do :; done"};
            Child busy(busy_options);
            nlohmann::json record = watched(dir, "beside", "2", {taskset, "-c", "0,1"});
            busy.end_group();
            busy.wait();
            return record;
        },
        {taskset, "-c", "0,1"});
    const nlohmann::json& team = beside["time_account"]["team"];
    EXPECT_GT(team["waiting_for_other_processes_seconds"].get<double>(),
              0.2 * beside["time_account"]["span_seconds"].get<double>())
        << "a member shared CPU 0 with the busy process\n" << team.dump();
}

// A runtime that binds its threads (OMP_PROC_BIND, as the batch script
// sets it) has bound its first thread to one place by the time watch reads
// the process's mask, sooner on a busy machine: the record then said the
// team could use CPU 0 alone, and the CPUs' times were read over it alone.
// Beside a busy loop on CPU 0 it did so in 3 of 6 runs here (Intel Xeon
// VM), and this test, with three runs, failed one try of two; the team's
// CPUs are now its threads' masks together, learnt at the banner, and are
// the CPUs the test itself may use, which the benchmark inherits.
TEST(CpuSharing, ATeamBoundByItsRuntimeIsRecordedWithEveryCpuItMayUse) {
    if (std::thread::hardware_concurrency() < 2) FACTORIZE_SKIP() << "one CPU: no team to spread";
    const std::string taskset = find_program("taskset");
    if (taskset.empty()) FACTORIZE_SKIP() << "taskset is not installed: apt-get install util-linux";
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    nlohmann::json cpus = nlohmann::json::array();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    const std::string dir = make_temp_dir();
    ProcessOptions busy_options;
    busy_options.argv = {taskset, "-c", "0", "/bin/sh", "-c", "while :; do :; done"};
    Child busy(busy_options);
    for (int run = 0; run < 4; ++run) {
        const std::string name = "bound" + std::to_string(run);
        const nlohmann::json record =
            watched(dir, name, "2", {}, {{"OMP_PROC_BIND", "spread"}, {"OMP_PLACES", "cores"}}, false);
        ASSERT_TRUE(record.is_object()) << name;
        EXPECT_EQ(record["host"]["omp_environment"]["OMP_PROC_BIND"], "spread");
        EXPECT_EQ(record["host"]["cpu_affinity"], cpus) << name << ": the CPUs the team may use, not its first place";
    }
    busy.end_group();
    busy.wait();
}

// The quota is a fifth of a CPU, so that throttling dominates the run's
// waiting even on a machine busy with other work (half a CPU beside two busy
// loops left other processes the larger cause).
TEST(CpuSharing, AQuotaIsThrottlingNotASlowerDivider) {
    QuotaGroup group(0.2);
    if (group.dir().empty())
        FACTORIZE_SKIP() << group.why_not();
    const std::string dir = make_temp_dir();
    // The group's own count of throttled time, read by the test around the
    // run that counts.
    double kernel_throttled = 0;
    const nlohmann::json limited = shared_beside_free(dir, "under a quota", [&] {
        const double before = throttled_seconds(group.dir());
        const auto started = std::chrono::steady_clock::now();
        nlohmann::json run =
            watched(dir, "quota", "2", {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", group.dir()});
        run["test_kernel_throttled"] = throttled_seconds(group.dir()) - before;
        run["test_wall_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return run;
    });
    kernel_throttled = limited["test_kernel_throttled"].get<double>();
    EXPECT_DOUBLE_EQ(limited["host"]["cpu_limits"]["quota"]["cpus"].get<double>(), 0.2);
    EXPECT_NE(limited["watch_output"].get<std::string>().find("pre-flight: warning: a CPU quota of 0.2 CPUs"),
              std::string::npos)
        << limited["watch_output"];
    const nlohmann::json& account = limited["time_account"];
    // Two members on a fifth of a CPU are kept off it most of the time: by
    // the quota, and on a machine busy with other work also behind other
    // processes, which then wait in the quota's place. Together, whatever
    // else runs, they take more than the span.
    const nlohmann::json& team = account["team"];
    EXPECT_GT(team["throttled_seconds"].get<double>() + team["waiting_for_other_processes_seconds"].get<double>() +
                  team["stolen_seconds"].get<double>(),
              account["span_seconds"].get<double>())
        << "the causes from outside, together\n" << account.dump();
    EXPECT_GT(account["kernel_throttled_seconds"].get<double>(), 0) << "the kernel's own count";
    // Each member throttled whenever the group is: the team's throttled time
    // is the group's own count (summed over its CPUs), less what fell
    // outside the span, never more. Measured: 8 to 11 % below it on a free
    // machine (four runs); 15.7 % below inside 1.5 CPUs beside a loop on
    // CPU 0, where watch's start and the team's teardown outside the span
    // took longer.
    // Below, the account may miss no more than a quarter, or than the group
    // could have been throttled outside the span on each CPU (the test's
    // own time around watch, less the span): beside a loop on CPU 0 and a
    // CI run, the benchmark's start and end under the quota took 1.8 s of
    // the group's 8.8 s throttled.
    const double throttled = account["team"]["throttled_seconds"].get<double>();
    EXPECT_LE(throttled, 1.05 * kernel_throttled) << "against the group's cpu.stat, read by the test\n" << account.dump();
    const double outside_span =
        std::max(0.0, limited["test_wall_seconds"].get<double>() - account["span_seconds"].get<double>());
    const double cpus = std::max(1u, std::thread::hardware_concurrency());
    const double least = std::min(0.75 * kernel_throttled, kernel_throttled - cpus * outside_span);
    EXPECT_GE(throttled, least) << "against the group's cpu.stat, read by the test, " << outside_span
                                << " s outside the span\n" << account.dump();

    // compare says both verdicts: the divider unchanged, the run slower
    // because of the quota.
    ProcessResult compared = run_process({CHECK_PROGRAM, "compare", dir + "/free.json", dir + "/quota.json", "--width", "400"});
    ASSERT_EQ(compared.exit_code, 0) << compared.err;
    EXPECT_NE(compared.out.find(": slower (one run a side: no interval); the team got"), std::string::npos)
        << compared.out;
    // The cause that took the most: the quota on a free machine, other
    // processes where they held the CPUs more (a loop pinned beside it).
    EXPECT_TRUE(compared.out.find("throttled by the CPU quota (a CPU quota of 0.2 CPUs") != std::string::npos ||
                compared.out.find("other processes held its CPUs") != std::string::npos)
        << compared.out;
}

// The tests' control group goes with the test that made it, also when the
// test is killed as ctest's time limit kills it (SIGKILL): a guardian ends
// what is left in it and removes it; the cgroup v2 parent's
// subtree_control is as it was.
TEST(CpuSharing, TheTestsGroupGoesWhenTheTestIsKilled) {
    const std::string control = "/sys/fs/cgroup/cgroup.subtree_control";
    const std::string before = read_file(control);
    ProcessOptions options;
    options.argv = {QUOTA_GROUP_PROBE};
    Child probe(options);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        said = probe.out_so_far();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (said.rfind("no group: ", 0) == 0) {
        probe.wait();
        FACTORIZE_SKIP() << said;
    }
    std::istringstream words(said);
    std::string dir;
    int member = 0;
    words >> dir >> member;
    ASSERT_TRUE(fs::is_directory(dir)) << said;
    ASSERT_GT(member, 0) << said;
    EXPECT_NE(read_file(dir + "/cgroup.procs").find(std::to_string(member)), std::string::npos) << "its process is in it";
    probe.send_signal(SIGKILL);
    probe.wait();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !fs::exists(dir) && kill(member, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << dir << " or its process " << member << " outlived the killed test";
    EXPECT_EQ(read_file(control), before) << "subtree_control as it was found";
}

// A screen under the same quota: its threads are throttled, and the screen
// says so, while its divider's figure (per CPU second) stays a divider's.
TEST(CpuSharing, AScreenUnderAQuotaSaysThrottled) {
    QuotaGroup group;
    if (group.dir().empty())
        FACTORIZE_SKIP() << group.why_not();
    const std::string dir = make_temp_dir();
    ProcessResult screened = run_process({"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", group.dir(),
                                          CHECK_PROGRAM, "screen", "--seconds", "1", "--out", dir + "/screen.json"});
    ASSERT_EQ(screened.exit_code, 0) << screened.err;
    EXPECT_NE(screened.out.find("throttled"), std::string::npos) << screened.out;
    const nlohmann::json r = nlohmann::json::parse(read_file(dir + "/screen.json"));
    const nlohmann::json& team = r["time_account"]["team"];
    const double span = r["time_account"]["span_seconds"].get<double>();
    const double threads = r["time_account"]["threads"].get<double>();
    // The quota keeps the cores off their CPUs, and on a busy machine other
    // processes do in its place: the quota has its share, and the causes
    // from outside together over a quarter of the cores' time.
    EXPECT_GT(team["throttled_seconds"].get<double>(), 0) << r["time_account"].dump();
    EXPECT_GT(team["throttled_seconds"].get<double>() + team["waiting_for_other_processes_seconds"].get<double>() +
                  team["stolen_seconds"].get<double>(),
              0.25 * span * threads)
        << r["time_account"].dump();
    EXPECT_LT(team["running_seconds"].get<double>(), 0.75 * span * threads) << "half a CPU for the team";
    const double divider = r["per_core"]["sustained_rate"].get<double>();
    const double wall = r["per_core"]["wall_clock_sustained_rate"].get<double>();
    EXPECT_LT(wall, 0.75 * divider) << "the wall clock's figure falls with the quota; the divider's does not";
}

}  // namespace
