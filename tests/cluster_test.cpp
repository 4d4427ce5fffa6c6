// The benchmark on a real Slurm: a cluster of three nodes started from
// Debian's packages on this machine (munge, slurmctld, a slurmd a node) with
// a minimal configuration of the test's own, no cgroups. The batch script
// runs a short test build as an array of two; both logs verify, both
// records carry the Slurm context, and compare groups them. The submitter
// runs every node that can take a job exactly once and names the others.
//
// The daemons listen on 127.0.0.1 only, on ports found free below the
// kernel's ephemeral range. They end with the test: TearDown stops them,
// a watchdog stops them if the test process is killed, and a test that
// finds the daemons of an earlier killed run clears them first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/quota_group.hpp"
#include "support/services.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
    return "";
}

std::string short_hostname() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

// A job of the test asks for minutes, not the batch script's hours; the
// test waits for the array a little longer than that (it takes about 14 s).
constexpr int kJobMinutes = 3;
constexpr double kArrayTimeLimit = 200;

// A one-node Slurm cluster in a directory of its own.
class Cluster : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo"})
            if (program(name).empty())
                FACTORIZE_SKIP() << name << " is not installed: apt-get install munge slurmctld slurmd slurm-client "
                             << "(tools/install-prerequisites.sh test)";
        for (const std::string& old : clear_leftovers("cluster_test"))
            fprintf(stderr, "cluster_test: ended the daemons that a killed earlier run left in %s\n", old.c_str());
        dir_ = make_temp_dir();
        watchdog_ = std::make_unique<Watchdog>(WATCHDOG_PROGRAM, dir_);
        for (const char* sub : {"state", "spool", "munge", "work"}) fs::create_directories(dir_ + "/" + sub);
        fs::permissions(dir_ + "/munge", fs::perms::owner_all);
        const std::vector<int> ports = free_ports(1 + kNodes);
        // localhost for the controller and every node, and none binds any
        // address but that one; each node a port, a spool, a log of its own.
        std::ofstream config(conf());
        config << "ClusterName=factorize\n"
               << "SlurmctldHost=localhost(127.0.0.1)\n"
               << "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny\n"
               << "SlurmUser=root\nSlurmdUser=root\n"
               << "SlurmctldPort=" << ports[0] << "\n"
               << "AuthType=auth/munge\nCredType=cred/munge\n"
               << "AuthInfo=socket=" << dir_ << "/munge/munge.socket\n"
               << "StateSaveLocation=" << dir_ << "/state\nSlurmdSpoolDir=" << dir_ << "/spool/%n\n"
               << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\nSlurmdPidFile=" << dir_ << "/slurmd-%n.pid\n"
               << "SlurmctldLogFile=" << dir_ << "/slurmctld.log\nSlurmdLogFile=" << dir_ << "/slurmd-%n.log\n"
               << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
               << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
               << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
               << "ReturnToService=2\nMpiDefault=none\n" << extra_config();
        for (int n = 0; n < kNodes; ++n)
            config << "NodeName=" << node(n) << " NodeHostname=localhost NodeAddr=127.0.0.1 Port=" << ports[1 + n]
                   << " CPUs=" << node_cpus(n) << " Features=testgen State=UNKNOWN\n";
        config << "PartitionName=test Nodes=fnode[1-" << kNodes << "] Default=YES MaxTime=INFINITE State=UP\n";
        config.close();
        ASSERT_EQ(run({program("mungekey"), "-c", "-k", dir_ + "/munge/munge.key"}).exit_code, 0);
        ProcessResult munged = run({program("munged"), "--key-file=" + dir_ + "/munge/munge.key",
                                    "--socket=" + dir_ + "/munge/munge.socket", "--pid-file=" + dir_ + "/munge/munged.pid",
                                    "--log-file=" + dir_ + "/munge/munged.log", "--seed-file=" + dir_ + "/munge/seed",
                                    "--force"});
        ASSERT_EQ(munged.exit_code, 0) << munged.err;
        ASSERT_EQ(run({program("slurmctld"), "-i", "-f", conf()}).exit_code, 0) << read_file(dir_ + "/slurmctld.log");
        for (int n = 0; n < kNodes; ++n) {
            fs::create_directories(dir_ + "/spool/" + node(n));
            std::vector<std::string> slurmd = node_prefix(n);
            slurmd.insert(slurmd.end(), {program("slurmd"), "-N", node(n), "-f", conf()});
            ASSERT_EQ(run(slurmd).exit_code, 0)
                << read_file(dir_ + "/slurmd-" + node(n) + ".log");
        }
        // Up when every node is idle.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (idle_nodes() < kNodes) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "timed out after 30 s waiting for " << kNodes << " idle nodes\n"
                << run({program("sinfo"), "--Node"}).out << read_file(dir_ + "/slurmctld.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    void TearDown() override {
        if (!watchdog_) return;
        run({program("scontrol"), "shutdown"});
        const int left = end_processes_of(dir_);
        EXPECT_TRUE(processes_of(dir_).empty()) << "daemons of " << dir_ << " still running after " << left;
        watchdog_->disarm();
    }

    std::string conf() const { return dir_ + "/slurm.conf"; }

    // A node's CPUs as Slurm knows them, and what its slurmd is started
    // under (its jobs inherit both): every CPU, nothing, unless a test
    // makes its nodes differ.
    virtual unsigned node_cpus(int) const { return std::thread::hardware_concurrency(); }
    virtual std::vector<std::string> node_prefix(int) const { return {}; }
    // Lines of slurm.conf beyond the cluster's own, where a test sets a limit.
    virtual std::string extra_config() const { return ""; }

    // The nodes: several slurmd on this machine, each a node of its own.
    static constexpr int kNodes = 3;
    static std::string node(int n) { return "fnode" + std::to_string(n + 1); }
    int idle_nodes() const {
        int idle = 0;
        for (const std::string& state : split_lines(run({program("sinfo"), "--noheader", "--Node", "--format=%t"}).out))
            idle += state == "idle";
        return idle;
    }

    // The environment of everything the test starts for its cluster: its
    // configuration, and the mark by which the watchdog finds it.
    std::map<std::string, std::string> cluster_env() const {
        return {{"SLURM_CONF", conf()}, {kServiceMark, std::to_string(getpid()) + " " + dir_}};
    }

    ProcessResult run(std::vector<std::string> argv) const {
        ProcessOptions options;
        options.argv = std::move(argv);
        options.env = cluster_env();
        return run_process(options);
    }

    // Submits the batch script as an array of two and waits for both.
    ProcessResult submit_array(const std::string& work, std::map<std::string, std::string> env) const {
        ProcessOptions submit;
        submit.argv = {program("sbatch"), "--wait", "--array=0-1", "--time=" + std::to_string(kJobMinutes),
                       "--chdir=" + work, BATCH_SCRIPT};
        submit.env = cluster_env();
        submit.env.insert(env.begin(), env.end());
        submit.time_limit = kArrayTimeLimit;
        submit.waiting_for = "sbatch --wait, an array of two jobs on the test's Slurm (logs in " + dir_ + ")";
        return run_process(submit);
    }

    // Runs the submitter with args, the benchmark's settings env beside
    // the cluster's; returns what it said.
    ProcessResult submit_nodes(std::vector<std::string> args, const std::map<std::string, std::string>& env) const {
        ProcessOptions submit;
        submit.argv = {SUBMIT_SCRIPT};
        submit.argv.insert(submit.argv.end(), args.begin(), args.end());
        submit.env = cluster_env();
        submit.env.insert(env.begin(), env.end());
        submit.waiting_for = "submit.sh on the test's Slurm";
        return run_process(submit);
    }

    // Waits until the queue is empty; fails, naming what, after the
    // array's time limit.
    void wait_for_queue(const std::string& what) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kArrayTimeLimit);
        while (!run({program("squeue"), "--noheader"}).out.empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "timed out after " << kArrayTimeLimit << " s waiting for " << what << "\n"
                << run({program("squeue")}).out;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }

    std::string dir_;
    std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(Cluster, AnArrayOfTwoRunsWritesTwoRecordsThatCompareGroups) {
    const std::string work = dir_ + "/work", results = work + "/results";
    ProcessResult submitted = submit_array(work, {{"FACTORIZE_RESULTS", results},
                                                  {"FACTORIZE_CHECK", CHECK_PROGRAM},
                                                  {"FACTORIZE_BENCHMARK", SMALL_RANGE_PROGRAM},
                                                  {"FACTORIZE_RANGE", "0..99"},
                                                  {"FACTORIZE_PYTHON", "/nonexistent/python"}});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err << read_file(dir_ + "/slurmctld.log");

    std::vector<std::string> logs, records;
    for (const auto& entry : fs::directory_iterator(results)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".log") logs.push_back(path);
        if (entry.path().extension() == ".json") records.push_back(path);
    }
    std::sort(records.begin(), records.end());
    ASSERT_EQ(logs.size(), 2u) << "one log a task";
    ASSERT_EQ(records.size(), 2u) << "one record a task";
    for (const std::string& log : logs) {
        ProcessResult verified = run_process({CHECK_PROGRAM, "verify", "--range", "0..99", log});
        EXPECT_EQ(verified.exit_code, 0) << log << "\n" << verified.err;
        EXPECT_EQ(log.find(short_hostname() + "_"), std::string::npos) << "the node's name only when asked for";
    }
    std::vector<std::string> tasks;
    for (const std::string& path : records) {
        const nlohmann::json r = nlohmann::json::parse(read_file(path));
        EXPECT_EQ(r["status"], "valid") << path;
        const nlohmann::json& slurm = r["host"]["slurm"];
        ASSERT_TRUE(slurm.is_object()) << path << "\n" << r["host"].dump(2);
        EXPECT_EQ(slurm["partition"], "test");
        EXPECT_EQ(slurm["cluster"], "factorize");
        EXPECT_EQ(slurm["cpus_on_node"], std::to_string(std::thread::hardware_concurrency()));
        EXPECT_FALSE(slurm.contains("node_name")) << "only with --hostname";
        tasks.push_back(slurm["array_task_id"].get<std::string>());
        // The team and its binding come from the allocation: every CPU.
        EXPECT_EQ(r["host"]["omp_environment"]["OMP_NUM_THREADS"], std::to_string(std::thread::hardware_concurrency()));
        EXPECT_EQ(r["host"]["omp_environment"]["OMP_PROC_BIND"], "close");
    }
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, (std::vector<std::string>{"0", "1"}));

    ProcessResult grouped =
        run_process({CHECK_PROGRAM, "compare", results, "--group-by", "host.slurm.array_task_id", "--width", "200"});
    ASSERT_EQ(grouped.exit_code, 0) << grouped.err;
    EXPECT_NE(grouped.out.find("host.slurm.array_task_id = 0 (baseline)"), std::string::npos) << grouped.out;
    EXPECT_NE(grouped.out.find("host.slurm.array_task_id = 1"), std::string::npos) << grouped.out;
    EXPECT_NE(grouped.err.find(results + ": 2 files beside the records skipped (logs, pictures, job output)"),
              std::string::npos)
        << "the logs beside the records are counted and skipped\n" << grouped.err;
}

// A node whose run fails leaves its log and its incomplete record, and the
// other tasks of the array go on.
TEST_F(Cluster, AFailedTaskLeavesItsLogAndRecordAndTheOthersGoOn) {
    const std::string work = dir_ + "/work", results = work + "/results";
    // Task 1's benchmark prints the banner and one line, then fails.
    const std::string benchmark = work + "/benchmark.sh";
    std::ofstream(benchmark) << "#!/bin/sh\n"
                             << "if [ \"$SLURM_ARRAY_TASK_ID\" = 1 ]; then\n"
                             << "  printf 'Benchmarking scalar factorization with OpenMP using 2 threads...:\\n0: \\n'\n"
                             << "  exit 3\n"
                             << "fi\n"
                             << "exec " << SMALL_RANGE_PROGRAM << "\n";
    fs::permissions(benchmark, fs::perms::owner_all);
    ProcessResult submitted = submit_array(work, {{"FACTORIZE_RESULTS", results},
                                                  {"FACTORIZE_CHECK", CHECK_PROGRAM},
                                                  {"FACTORIZE_BENCHMARK", benchmark},
                                                  {"FACTORIZE_RANGE", "0..99"},
                                                  {"FACTORIZE_PYTHON", "/nonexistent/python"}});
    EXPECT_NE(submitted.exit_code, 0) << "sbatch --wait says that a task failed";
    std::map<std::string, nlohmann::json> by_task;
    size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(results)) {
        if (entry.path().extension() == ".log") ++logs;
        if (entry.path().extension() != ".json") continue;
        const nlohmann::json r = nlohmann::json::parse(read_file(entry.path().string()));
        by_task[r["host"]["slurm"]["array_task_id"].get<std::string>()] = r;
    }
    EXPECT_EQ(logs, 2u);
    ASSERT_EQ(by_task.size(), 2u) << submitted.err;
    EXPECT_EQ(by_task["0"]["status"], "valid");
    EXPECT_EQ(by_task["1"]["status"], "incomplete");
    EXPECT_EQ(by_task["1"]["command"]["exit_status"], 3);
    EXPECT_EQ(by_task["1"]["result"]["numbers_done"], 1);
}

// The submitter: every node of the partition that can take a job runs
// exactly once, as an exclusive job of its own; a drained node is named and
// not waited for; every log verifies, and each record names its node.
TEST_F(Cluster, TheSubmitterRunsEveryNodeOnceAndNamesADrainedOne) {
    ASSERT_EQ(run({program("scontrol"), "update", "NodeName=" + node(2), "State=DRAIN", "Reason=test"}).exit_code, 0);
    const std::string work = dir_ + "/work", results = work + "/results";
    ProcessResult submitted = submit_nodes({"--partition", "test", "--results", results, "--cores-only", "--",
                                            "--time=" + std::to_string(kJobMinutes), "--chdir=" + work},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM},
                                            {"FACTORIZE_BENCHMARK", SMALL_RANGE_PROGRAM},
                                            {"FACTORIZE_RANGE", "0..99"},
                                            {"FACTORIZE_HOSTNAME", "1"},
                                            {"FACTORIZE_PYTHON", "/nonexistent/python"}});
    EXPECT_EQ(submitted.exit_code, 1) << "a node was skipped\n" << submitted.out << submitted.err;
    EXPECT_NE(submitted.err.find(node(2) + " is drain"), std::string::npos) << submitted.err;
    std::vector<std::string> jobs = split_lines(submitted.out);
    ASSERT_EQ(jobs.size(), 2u) << submitted.out << submitted.err;
    wait_for_queue("the submitted jobs");
    if (HasFatalFailure()) return;
    std::multiset<std::string> ran;
    size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(results)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".log") {
            ++logs;
            ProcessResult verified = run_process({CHECK_PROGRAM, "verify", "--range", "0..99", path});
            EXPECT_EQ(verified.exit_code, 0) << path << "\n" << verified.err;
        }
        if (entry.path().extension() != ".json") continue;
        const nlohmann::json r = nlohmann::json::parse(read_file(path));
        EXPECT_EQ(r["status"], "valid") << path;
        ran.insert(r["host"]["slurm"]["node_name"].get<std::string>());
        // --cores-only: one member a physical core, spread over the cores.
        EXPECT_EQ(r["result"]["team"], r["host"]["cores"]) << path;
        EXPECT_EQ(r["host"]["omp_environment"]["OMP_PLACES"], "cores") << path;
        EXPECT_EQ(r["host"]["omp_environment"]["OMP_PROC_BIND"], "spread") << path;
        EXPECT_NE(path.find("_" + r["host"]["slurm"]["node_name"].get<std::string>() + "_"), std::string::npos)
            << "the file is named by Slurm's name for the node: " << path;
    }
    EXPECT_EQ(logs, 2u);
    EXPECT_EQ(ran, (std::multiset<std::string>{node(0), node(1)})) << "each node that could take a job, once";
}

// A fleet whose nodes differ: fnode1 has every CPU; fnode2 too, but its
// jobs run in a control group with a quota of half a CPU, a slow node; fnode3
// has one CPU, which its jobs are really confined to (its slurmd runs under
// taskset). The submitter runs each node once, one job at a time (no node
// takes CPU from another), and the fleet view names fnode2 alone, with the
// quota from its time account as the reason.
class ClusterFleet : public Cluster {
protected:
    void SetUp() override {
        if (program("taskset").empty()) FACTORIZE_SKIP() << "taskset is not installed: apt-get install util-linux";
        if (std::thread::hardware_concurrency() < 2) FACTORIZE_SKIP() << "a node of one CPU needs a machine of two";
        quota_ = std::make_unique<QuotaGroup>();
        if (quota_->dir().empty())
            FACTORIZE_SKIP() << quota_->why_not();
        Cluster::SetUp();
    }
    unsigned node_cpus(int n) const override { return n == 2 ? 1 : Cluster::node_cpus(n); }
    std::vector<std::string> node_prefix(int n) const override {
        // fnode1 sees read_only() as a read-only file system, as a node sees
        // a directory that is not exported to it for writing.
        if (n == 0)
            return {program("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mkdir -p \"$0\" && mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                    read_only()};
        if (n == 1) return {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", quota_->dir()};
        if (n == 2) return {program("taskset"), "-c", "0"};
        return {};
    }
    std::string read_only() const { return dir_ + "/read-only"; }
    // Declared before the cluster's daemons are ended: removed after them.
    std::unique_ptr<QuotaGroup> quota_;
};

TEST_F(ClusterFleet, TheFleetViewNamesTheSlowNodeAndWhy) {
    const std::string work = dir_ + "/work", results = work + "/results";
    const std::string range = "1999999999..2000000030";
    ProcessResult submitted = submit_nodes({"--partition", "test", "--results", results, "--",
                                            "--time=" + std::to_string(kJobMinutes), "--chdir=" + work,
                                            "--dependency=singleton"},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM},
                                            {"FACTORIZE_BENCHMARK", FIRST32_PROGRAM},
                                            {"FACTORIZE_RANGE", range},
                                            {"FACTORIZE_HOSTNAME", "1"},
                                            {"FACTORIZE_PYTHON", "/nonexistent/python"}});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
    ASSERT_EQ(split_lines(submitted.out).size(), 3u) << submitted.out;
    wait_for_queue("the fleet's jobs");
    if (HasFatalFailure()) return;
    std::map<std::string, nlohmann::json> by_node;
    for (const auto& entry : fs::directory_iterator(results)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".log") {
            ProcessResult verified = run_process({CHECK_PROGRAM, "verify", "--range", range, path});
            EXPECT_EQ(verified.exit_code, 0) << path << "\n" << verified.err;
        }
        if (entry.path().extension() != ".json") continue;
        const nlohmann::json r = nlohmann::json::parse(read_file(path));
        EXPECT_EQ(r["status"], "valid") << path;
        const std::string name = r["host"]["slurm"]["node_name"].get<std::string>();
        EXPECT_EQ(by_node.count(name), 0u) << name << " ran twice";
        by_node[name] = r;
    }
    ASSERT_EQ(by_node.size(), 3u) << "every node once";
    // Slurm's facts: the version, and the CPUs each node gave its job.
    for (const auto& [name, r] : by_node) {
        EXPECT_EQ(r["host"]["slurm"]["slurm_version"].get<std::string>().rfind("slurm", 0), 0u) << r["host"]["slurm"];
        EXPECT_EQ(r["host"]["slurm"]["partition"], "test");
    }
    for (const auto& [name, r] : by_node)
        EXPECT_EQ(r["host"]["slurm"]["features"], nlohmann::json::array({"testgen"})) << "Slurm's features of " << name;
    const nlohmann::json& confined = by_node[node(2)];
    EXPECT_EQ(confined["host"]["slurm"]["cpus_on_node"], "1");
    EXPECT_EQ(confined["host"]["cpu_affinity"], nlohmann::json::array({0})) << "its jobs run on CPU 0 alone";
    EXPECT_EQ(confined["result"]["team"], 1);
    EXPECT_DOUBLE_EQ(by_node[node(1)]["host"]["cpu_limits"]["quota"]["cpus"].get<double>(), 0.5);

    // Half a CPU for two members: the quota keeps them off their CPUs, and
    // on a busy machine other processes do in its place; together, whatever
    // else runs, over a quarter of the span, and the quota has its share.
    const nlohmann::json& slowed = by_node[node(1)]["time_account"];
    EXPECT_GT(slowed["team"]["throttled_seconds"].get<double>(), 0) << slowed.dump();
    EXPECT_GT(slowed["team"]["throttled_seconds"].get<double>() +
                  slowed["team"]["waiting_for_other_processes_seconds"].get<double>(),
              0.25 * slowed["span_seconds"].get<double>())
        << slowed.dump();
    // What each node's team got of the CPUs it may use, by the kernel's
    // count of its threads' running time over the run's span. The quota's
    // node stands out only where its peers got clearly more of theirs:
    // beside other work that holds their CPUs as tightly as the quota holds
    // fnode2's, it is in line, and rightly. Measured here (Intel Xeon VM):
    // free, the peers at least 0.60 of their CPUs against its 0.24, and it
    // was flagged; in a CI run inside 1.5 CPUs, beside a loop on CPU 0 and
    // a second test run, 0.27 and 0.46 against its 0.24, and the fleet
    // flagged none.
    auto got_of = [](const nlohmann::json& r) {
        return r["time_account"]["team"]["running_seconds"].get<double>() /
               (r["time_account"]["span_seconds"].get<double>() * static_cast<double>(r["host"]["cpu_affinity"].size()));
    };
    const double quota_got = got_of(by_node[node(1)]);
    const double peers_got = std::min(got_of(by_node[node(0)]), got_of(by_node[node(2)]));
    RecordProperty("got", "the quota's node " + std::to_string(quota_got) + " of its CPUs, its peers at least " +
                              std::to_string(peers_got));
    const bool quota_binds = peers_got > 1.5 * quota_got;

    ProcessResult fleet = run_process({CHECK_PROGRAM, "fleet", results, "--format", "json"});
    ASSERT_EQ(fleet.exit_code, quota_binds ? 1 : fleet.exit_code)
        << "a node is flagged where the quota held it to less than its peers got\n" << fleet.err;
    ASSERT_NE(fleet.exit_code, 2) << fleet.err;
    const nlohmann::json table = nlohmann::json::parse(fleet.out);
    ProcessResult text = run_process({CHECK_PROGRAM, "fleet", results});
    ASSERT_EQ(table["nodes"].size(), 3u) << text.out;
    if (fleet.exit_code == 0) {
        // Held back by other work as much as by its quota: in line or
        // slower, never faster, and no other node flagged in its place.
        for (const nlohmann::json& n : table["nodes"]) {
            EXPECT_FALSE(n["flagged"].get<bool>()) << text.out;
            if (n["node"] == node(1)) {
                EXPECT_NE(n["verdict"], "faster") << text.out;
            }
        }
        fprintf(stderr, "%s", text.out.c_str());
        return;
    }
    EXPECT_EQ(table["groups"][0]["flagged"], 1) << text.out;
    EXPECT_EQ(table["nodes"][0]["node"], node(1)) << text.out;
    EXPECT_EQ(table["nodes"][0]["verdict"], "slower") << text.out;
    // The job got less of its node: on a free machine the quota is the
    // reason; on a machine busy with other work (CI's beside two busy loops)
    // the other processes took more of fnode2's CPUs than its quota did,
    // and the account says so. Either way the quota's throttling is in it.
    const std::string why = table["nodes"][0]["why"].get<std::string>();
    EXPECT_NE(why.find("a job got less of the node"), std::string::npos) << text.out;
    EXPECT_TRUE(why.find("throttled by the CPU quota") != std::string::npos ||
                why.find("other processes held its CPUs") != std::string::npos)
        << text.out;
    for (size_t i = 1; i < 3; ++i) EXPECT_FALSE(table["nodes"][i]["flagged"].get<bool>()) << text.out;
    fprintf(stderr, "%s", text.out.c_str());  // the fleet view of the test's nodes, for the log
}

// The same fleet screened: a job of seconds a node instead of a run, and
// the screens alone name the quota's node, with the quota as the reason.
TEST_F(ClusterFleet, ScreensNameTheSlowNodeInSeconds) {
    const std::string work = dir_ + "/work", results = work + "/screens";
    ProcessResult submitted = submit_nodes({"--partition", "test", "--results", results, "--screen", "2", "--",
                                            "--time=" + std::to_string(kJobMinutes), "--chdir=" + work,
                                            "--dependency=singleton"},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM}, {"FACTORIZE_HOSTNAME", "1"}});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
    ASSERT_EQ(split_lines(submitted.out).size(), 3u) << submitted.out;
    wait_for_queue("the screens");
    if (HasFatalFailure()) return;
    std::multiset<std::string> screened;
    size_t outputs = 0;
    for (const auto& entry : fs::directory_iterator(results)) {
        // Each job's output lands beside the records, not where it was submitted.
        if (entry.path().extension() == ".out") {
            ++outputs;
            continue;
        }
        const nlohmann::json r = nlohmann::json::parse(read_file(entry.path().string()));
        EXPECT_EQ(r["made_by"], "factorize_check screen") << entry.path();
        EXPECT_NE(entry.path().string().find("-screen.json"), std::string::npos) << entry.path();
        screened.insert(r["host"]["slurm"]["node_name"].get<std::string>());
    }
    EXPECT_EQ(screened, (std::multiset<std::string>{node(0), node(1), node(2)})) << "every node once";
    EXPECT_EQ(outputs, 3u) << "the jobs' .out files in the results directory";
    // Two-second screens of one VM's vCPUs differ by up to 7 % between
    // nodes alike; the quota takes three quarters of fnode2's: a tolerance of
    // 20 % tells the quota's node from chance.
    const std::string tolerance = "20";
    ProcessResult text = run_process({CHECK_PROGRAM, "fleet", results, "--tolerance", tolerance});
    ProcessResult fleet = run_process({CHECK_PROGRAM, "fleet", results, "--format", "json", "--tolerance", tolerance});
    ASSERT_EQ(fleet.exit_code, 1) << "a node is flagged\n" << fleet.err;
    const nlohmann::json table = nlohmann::json::parse(fleet.out);
    EXPECT_TRUE(table["screens"].get<bool>());
    ASSERT_EQ(table["nodes"].size(), 3u) << text.out;
    EXPECT_EQ(table["nodes"][0]["node"], node(1)) << text.out;
    EXPECT_EQ(table["nodes"][0]["verdict"], "slower") << text.out;
    // The quota; or, where other work held the CPUs more than the quota
    // did, the other processes.
    const std::string why = table["nodes"][0]["why"].get<std::string>();
    EXPECT_TRUE(why.find("throttled by the CPU quota") != std::string::npos ||
                why.find("other processes held its CPUs") != std::string::npos)
        << text.out;
    for (size_t i = 1; i < 3; ++i) EXPECT_FALSE(table["nodes"][i]["flagged"].get<bool>()) << text.out;
    fprintf(stderr, "%s", text.out.c_str());  // the screens' fleet view, for the log
    // Slurm's features, which records carry, group the nodes as a site
    // tells its hardware generations apart.
    ProcessResult by_feature = run_process({CHECK_PROGRAM, "fleet", results, "--group-by", "host.slurm.features",
                                            "--format", "json"});
    const nlohmann::json featured = nlohmann::json::parse(by_feature.out);
    ASSERT_EQ(featured["groups"].size(), 1u) << by_feature.out;
    EXPECT_EQ(featured["groups"][0]["value"], "[\"testgen\"]") << by_feature.out;

    // Slurm's own drain. An administrator drained fnode3 beforehand; the
    // quota's node is drained under the tool's reason, fnode3 left exactly
    // as it was.
    auto node_line = [&](int n) { return run({program("scontrol"), "show", "node", node(n), "-o"}).out; };
    ASSERT_EQ(run({program("scontrol"), "update", "NodeName=" + node(2), "State=DRAIN", "Reason=maintenance by hand"})
                  .exit_code, 0);
    const std::string admins = node_line(2);
    auto fleet_in_slurm = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {CHECK_PROGRAM, "fleet", results, "--tolerance", tolerance};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    ProcessResult printed = fleet_in_slurm({"--drain"});
    EXPECT_EQ(printed.exit_code, 1) << printed.err;
    // The reason: the wall clock's figure and the quota; or, where two
    // seconds under the quota left the divider's own figure low as well
    // (a throttled core comes back cold), the divider's.
    const std::regex drain_command("scontrol update NodeName=" + node(1) +
                                   " State=DRAIN Reason=\"factorize_check: (wall clock -[0-9.]+% "
                                   "(cpu_quota|other_processes)|divider -[0-9.]+%)\"\n");
    EXPECT_TRUE(std::regex_match(printed.out, drain_command)) << "the one drain, printed:\n" << printed.out;
    EXPECT_NE(node_line(1).find("State=IDLE "), std::string::npos) << "printed, not run: " << node_line(1);
    // One call drains at most --max-drain nodes: beyond it none, and it says
    // why; printed drains are never held back.
    ProcessResult capped = fleet_in_slurm({"--drain", "--apply", "--max-drain", "0"});
    EXPECT_EQ(capped.exit_code, 3) << capped.err;
    EXPECT_NE(capped.err.find("1 node to drain, more than --max-drain 0 allows: so many slow at once points at a "
                              "cause they share"),
              std::string::npos)
        << capped.err;
    EXPECT_NE(capped.err.find("None drained."), std::string::npos) << capped.err;
    EXPECT_NE(node_line(1).find("State=IDLE "), std::string::npos) << "none drained: " << node_line(1);
    ProcessResult printed_beyond = fleet_in_slurm({"--drain", "--max-drain", "0"});
    EXPECT_EQ(printed_beyond.exit_code, 1) << printed_beyond.err;
    EXPECT_TRUE(std::regex_match(printed_beyond.out, drain_command)) << printed_beyond.out;
    ProcessResult applied = fleet_in_slurm({"--drain", "--apply"});
    EXPECT_EQ(applied.exit_code, 1) << applied.err;
    EXPECT_NE(node_line(1).find("Reason=factorize_check: "), std::string::npos) << node_line(1);
    EXPECT_NE(node_line(1).find("DRAIN"), std::string::npos) << node_line(1);
    EXPECT_EQ(node_line(2), admins) << "the administrator's drain, untouched";
    // Still flagged: no resume.
    ProcessResult kept = fleet_in_slurm({"--resume", "--apply"});  // still beyond 20 %
    EXPECT_NE(kept.err.find(node(1) + ": stays drained: still flagged"), std::string::npos) << kept.err;
    EXPECT_NE(node_line(1).find("DRAIN"), std::string::npos) << node_line(1);
    // Mended: its quota lifted, the node is screened again by hand (a
    // drained node takes no job), under its Slurm name, beside its peers'
    // screens. Now in line, the tool resumes its own drain and no other.
    const std::string mended = work + "/mended";
    fs::create_directories(mended);
    for (const auto& entry : fs::directory_iterator(results)) {
        if (entry.path().extension() != ".json") continue;
        const nlohmann::json r = nlohmann::json::parse(read_file(entry.path().string()));
        if (r["host"]["slurm"]["node_name"] != node(1)) fs::copy_file(entry.path(), mended / entry.path().filename());
    }
    quota_->lift();
    ProcessOptions screen;
    screen.argv = {CHECK_PROGRAM, "screen", "--seconds", "2", "--hostname", "--out", mended + "/fnode2-by-hand-screen.json"};
    screen.env = cluster_env();
    screen.env.insert({{"SLURM_JOB_ID", "0"}, {"SLURMD_NODENAME", node(1)}, {"SLURM_JOB_PARTITION", "test"}});
    ASSERT_EQ(run_process(screen).exit_code, 0);
    // Its row now, as the resume judges it: the quota is gone from it.
    const nlohmann::json after = nlohmann::json::parse(
        run({CHECK_PROGRAM, "fleet", mended, "--format", "json", "--tolerance", tolerance}).out);
    nlohmann::json row;
    for (const auto& candidate : after["nodes"])
        if (candidate["node"] == node(1)) row = candidate;
    ASSERT_FALSE(row.is_null()) << after.dump();
    EXPECT_EQ(row["why"].get<std::string>().find("throttled by the CPU quota"), std::string::npos) << row.dump();
    std::vector<std::string> resume = {CHECK_PROGRAM, "fleet", mended, "--resume", "--apply", "--tolerance", tolerance};
    ProcessResult resumed = run(resume);
    // The exit status is the fleet's answer: on a busy machine another
    // node's screen may be flagged.
    EXPECT_NE(resumed.exit_code, 2) << resumed.err;
    if (!row["flagged"].get<bool>()) {
        // In line: resumed.
        EXPECT_NE(resumed.err.find("scontrol update NodeName=" + node(1) + " State=RESUME"), std::string::npos)
            << resumed.err << run({CHECK_PROGRAM, "fleet", mended}).out;
        EXPECT_EQ(node_line(1).find("DRAIN"), std::string::npos) << node_line(1);
    } else {
        // Still slower, for other work that held its CPUs beside two CI
        // runs: it stays drained, and says why.
        EXPECT_NE(resumed.err.find(node(1) + ": stays drained: still flagged"), std::string::npos) << resumed.err;
        EXPECT_NE(node_line(1).find("DRAIN"), std::string::npos) << node_line(1);
    }
    EXPECT_EQ(node_line(2), admins) << "the administrator's drain, untouched";
}

// Every record names its node for the site, or the fleet says it does not:
// screens made under the site's key carry pseudonyms alone; fleet given the
// same key names them by Slurm's nodes and drains by those names; without
// the key the rows are pseudonyms Slurm does not know; records that name no
// node are said to, and --drain refuses them rather than take a file's name
// for a node.
TEST_F(ClusterFleet, EachRecordNamesItsNodeForTheSite) {
    const std::string work = dir_ + "/work", results = work + "/keyed", unnamed = work + "/unnamed";
    const std::string key = "the site's secret";
    ProcessResult submitted = submit_nodes({"--partition", "test", "--results", results, "--screen", "2", "--",
                                            "--time=" + std::to_string(kJobMinutes), "--chdir=" + work,
                                            "--dependency=singleton"},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM}, {"FACTORIZE_NODE_KEY", key}});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
    wait_for_queue("the screens under a key");
    if (HasFatalFailure()) return;
    fs::create_directories(unnamed);
    for (const auto& entry : fs::directory_iterator(results)) {
        if (entry.path().extension() != ".json") continue;
        nlohmann::json r = nlohmann::json::parse(read_file(entry.path().string()));
        EXPECT_EQ(r["host"]["slurm"].count("node_name"), 0u) << "the record keeps no name: " << r["host"]["slurm"];
        EXPECT_EQ(r["host"]["slurm"]["node_pseudonym"].get<std::string>().rfind("node-", 0), 0u);
        r["host"]["slurm"].erase("node_pseudonym");
        std::ofstream(unnamed + "/" + entry.path().filename().string()) << r.dump();
    }
    auto fleet = [&](const std::string& dir, bool with_key, std::vector<std::string> args) {
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "fleet", dir, "--tolerance", "20"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = cluster_env();
        if (with_key) options.env["FACTORIZE_NODE_KEY"] = key;
        return run_process(options);
    };
    // The rows' names, from fleet's JSON.
    auto rows = [&](const std::string& dir, bool with_key) {
        std::set<std::string> names;
        const ProcessResult table = fleet(dir, with_key, {std::string("--format"), std::string("json")});
        const nlohmann::json parsed = nlohmann::json::parse(table.out);
        for (const auto& row : parsed["nodes"]) names.insert(row["node"].get<std::string>());
        return names;
    };
    EXPECT_EQ(rows(results, true), (std::set<std::string>{node(0), node(1), node(2)})) << "named by the key";
    for (const std::string& name : rows(results, false)) EXPECT_EQ(name.rfind("node-", 0), 0u) << name;

    struct {
        const char* context;
        const std::string& dir;
        bool with_key;
        int exit_code;
        std::string out, err;  // a part of each
    } const cases[] = {
        // The quota's node, or on a busy machine whichever other work held
        // back more: a node of Slurm's, by its name.
        {"pseudonyms, fleet given the key", results, true, 1, "scontrol update NodeName=fnode",
         "3 nodes named from their pseudonyms by the site's key"},
        {"pseudonyms, no key", results, false, 1, "", "not a node this Slurm knows (a pseudonym: FACTORIZE_NODE_KEY"},
        {"no name", unnamed, false, 2, "", "--drain and --resume need the nodes' names: 3 records name no node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const ProcessResult drained = fleet(c.dir, c.with_key, {"--drain"});
        EXPECT_EQ(drained.exit_code, c.exit_code) << drained.err;
        EXPECT_NE(drained.out.find(c.out), std::string::npos) << drained.out;
        EXPECT_NE(drained.err.find(c.err), std::string::npos) << drained.err;
    }
    // The view without Slurm's action says once what would name the nodes.
    const ProcessResult view = fleet(unnamed, false, {});
    EXPECT_NE(view.err.find("3 records name no node, so their rows go by the file's name: FACTORIZE_HOSTNAME=1"),
              std::string::npos)
        << view.err;
}

// A Slurm that holds fewer jobs than twice its nodes (MaxJobCount 5, each
// job counted 10 s after it ends): the submitter's checks and jobs together
// would pass it, so it paces them within the room the limit leaves. Every
// node runs once, and no submission is refused or held back by Slurm.
class ClusterSmallLimit : public Cluster {
protected:
    std::string extra_config() const override { return "MaxJobCount=5\nMinJobAge=10\n"; }
};

TEST_F(ClusterSmallLimit, TheSubmitterStaysWithinSlurmsJobLimit) {
    const std::string work = dir_ + "/work", results = work + "/results";
    ProcessResult submitted = submit_nodes({"--partition", "test", "--results", results, "--screen", "1", "--",
                                            "--time=" + std::to_string(kJobMinutes), "--chdir=" + work},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM}, {"FACTORIZE_HOSTNAME", "1"}});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
    EXPECT_NE(submitted.err.find("Slurm counts at most 5 jobs, each until 10 s after it ends"), std::string::npos)
        << submitted.err;
    EXPECT_EQ(submitted.err.find("temporarily unable"), std::string::npos) << "Slurm held a submission back\n"
                                                                           << submitted.err;
    ASSERT_EQ(split_lines(submitted.out).size(), 3u) << submitted.out;
    wait_for_queue("the screens");
    if (HasFatalFailure()) return;
    std::multiset<std::string> screened;
    for (const auto& entry : fs::directory_iterator(results))
        if (entry.path().extension() == ".json")
            screened.insert(nlohmann::json::parse(read_file(entry.path().string()))["host"]["slurm"]["node_name"]);
    EXPECT_EQ(screened, (std::multiset<std::string>{node(0), node(1), node(2)})) << "every node once";
}

// A node that cannot write in the results directory (fnode1 sees it read
// only) is named before any run is submitted, and the others go on; the
// records of the others arrive there, with their jobs' output.
TEST_F(ClusterFleet, ANodeThatCannotWriteTheResultsIsNamedBeforeTheRuns) {
    const std::string work = dir_ + "/work", results = read_only() + "/results";
    fs::create_directories(results);
    // The nodes by Slurm's hostlist syntax, expanded by scontrol.
    ProcessResult submitted = submit_nodes({"--nodes", "fnode[1-3]", "--results", results, "--screen", "1", "--",
                                            "--partition=test", "--time=" + std::to_string(kJobMinutes),
                                            "--chdir=" + work},
                                           {{"FACTORIZE_CHECK", CHECK_PROGRAM}, {"FACTORIZE_HOSTNAME", "1"}});
    EXPECT_EQ(submitted.exit_code, 1) << submitted.out << submitted.err;
    EXPECT_NE(submitted.err.find(node(0) + " cannot write in " + results), std::string::npos) << submitted.err;
    std::vector<std::string> submitted_to;
    for (const std::string& line : split_lines(submitted.out)) submitted_to.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(submitted_to, (std::vector<std::string>{node(1), node(2)})) << submitted.out;
    wait_for_queue("the screens of the nodes that can write");
}

}  // namespace
