// The benchmark on a real Slurm: a one-node cluster started from Debian's
// packages (munge, slurmctld, slurmd) with a minimal configuration of the
// test's own, no cgroups. The batch script runs a short test build as an
// array of two; both logs verify, both records carry the Slurm context, and
// compare groups them. Every daemon the test started is stopped by it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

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

// A one-node Slurm cluster in a directory of its own.
class Cluster : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo"})
            if (program(name).empty())
                GTEST_SKIP() << name << " is not installed: Slurm is not here (tools/install-prerequisites.sh test)";
        dir_ = make_temp_dir();
        for (const char* sub : {"state", "spool", "munge", "work"}) fs::create_directories(dir_ + "/" + sub);
        fs::permissions(dir_ + "/munge", fs::perms::owner_all);
        // Ports of this test's own, so that two checkouts can test at once.
        const int port = 20000 + 2 * (getpid() % 10000);
        const std::string host = short_hostname();
        std::ofstream(conf()) << "ClusterName=factorize\n"
                              << "SlurmctldHost=" << host << "\n"
                              << "SlurmUser=root\nSlurmdUser=root\n"
                              << "SlurmctldPort=" << port << "\nSlurmdPort=" << port + 1 << "\n"
                              << "AuthType=auth/munge\nCredType=cred/munge\n"
                              << "AuthInfo=socket=" << dir_ << "/munge/munge.socket\n"
                              << "StateSaveLocation=" << dir_ << "/state\nSlurmdSpoolDir=" << dir_ << "/spool\n"
                              << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\nSlurmdPidFile=" << dir_ << "/slurmd.pid\n"
                              << "SlurmctldLogFile=" << dir_ << "/slurmctld.log\nSlurmdLogFile=" << dir_ << "/slurmd.log\n"
                              << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                              << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                              << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                              << "ReturnToService=2\nMpiDefault=none\n"
                              << "NodeName=" << host << " CPUs=" << std::thread::hardware_concurrency() << " State=UNKNOWN\n"
                              << "PartitionName=test Nodes=" << host << " Default=YES MaxTime=INFINITE State=UP\n";
        ASSERT_EQ(run({program("mungekey"), "-c", "-k", dir_ + "/munge/munge.key"}).exit_code, 0);
        ProcessResult munged = run({program("munged"), "--key-file=" + dir_ + "/munge/munge.key",
                                    "--socket=" + dir_ + "/munge/munge.socket", "--pid-file=" + dir_ + "/munge/munged.pid",
                                    "--log-file=" + dir_ + "/munge/munged.log", "--seed-file=" + dir_ + "/munge/seed",
                                    "--force"});
        ASSERT_EQ(munged.exit_code, 0) << munged.err;
        started_ = true;
        ASSERT_EQ(run({program("slurmctld"), "-i", "-f", conf()}).exit_code, 0) << read_file(dir_ + "/slurmctld.log");
        ASSERT_EQ(run({program("slurmd"), "-f", conf()}).exit_code, 0) << read_file(dir_ + "/slurmd.log");
        // Up when the node is idle.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run({program("sinfo"), "--noheader", "--format=%t"}).out.find("idle") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the node never became idle\n" << read_file(dir_ + "/slurmctld.log") << read_file(dir_ + "/slurmd.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    void TearDown() override {
        if (!started_) return;
        run({program("scontrol"), "shutdown"});
        for (const char* pid_file : {"/slurmd.pid", "/slurmctld.pid", "/munge/munged.pid"}) stop(dir_ + pid_file);
    }

    // Stops the daemon whose pid file this is: SIGTERM, then SIGKILL.
    static void stop(const std::string& pid_file) {
        const std::string text = read_file(pid_file);
        const pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }

    std::string conf() const { return dir_ + "/slurm.conf"; }

    ProcessResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) const {
        ProcessOptions options;
        options.argv = std::move(argv);
        options.env = std::move(env);
        options.env["SLURM_CONF"] = conf();
        return run_process(options);
    }

    std::string dir_;
    bool started_ = false;
};

TEST_F(Cluster, AnArrayOfTwoRunsWritesTwoRecordsThatCompareGroups) {
    const std::string work = dir_ + "/work", results = work + "/results";
    ProcessOptions submit;
    submit.argv = {program("sbatch"), "--wait", "--array=0-1", "--chdir=" + work, BATCH_SCRIPT};
    submit.env = {{"SLURM_CONF", conf()},
                  {"FACTORIZE_RESULTS", results},
                  {"FACTORIZE_CHECK", CHECK_PROGRAM},
                  {"FACTORIZE_BENCHMARK", SMALL_RANGE_PROGRAM},
                  {"FACTORIZE_RANGE", "0..99"},
                  {"FACTORIZE_PYTHON", "/nonexistent/python"}};
    ProcessResult submitted = run_process(submit);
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
    EXPECT_NE(grouped.err.find(".log: skipped"), std::string::npos) << "the logs beside the records are named and skipped";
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
    ProcessOptions submit;
    submit.argv = {program("sbatch"), "--wait", "--array=0-1", "--chdir=" + work, BATCH_SCRIPT};
    submit.env = {{"SLURM_CONF", conf()},          {"FACTORIZE_RESULTS", results},
                  {"FACTORIZE_CHECK", CHECK_PROGRAM}, {"FACTORIZE_BENCHMARK", benchmark},
                  {"FACTORIZE_RANGE", "0..99"},     {"FACTORIZE_PYTHON", "/nonexistent/python"}};
    ProcessResult submitted = run_process(submit);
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

}  // namespace
