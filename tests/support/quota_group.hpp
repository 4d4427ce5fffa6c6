// A control group with a CPU quota, made by a test (as root, with a
// writable cgroup v1 cpu or v2 controller) and removed when it ends, also
// when ctest's time limit kills the test: a guardian process, forked when
// the group is made, ends the group's processes and removes it once the
// test is gone. On cgroup v2 the parent's subtree_control is left as it was
// found.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace testing_support {

// A control group of the test's own with a quota of cpus CPUs (half a CPU
// unless told), removed when the test ends; one left by a killed run is
// removed first.
class QuotaGroup {
public:
    explicit QuotaGroup(double cpus = 0.5) {
        const std::string quota = std::to_string(static_cast<long>(cpus * 100000));
        for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup"}) {
            if (access(base, W_OK) != 0) continue;
            const bool v1 = std::filesystem::exists(std::string(base) + "/cpu.cfs_period_us") ||
                            std::filesystem::exists(std::string(base) + "/cpu.cfs_quota_us");
            const bool v2 = std::filesystem::exists(std::string(base) + "/cgroup.subtree_control");
            if (!v1 && !v2) continue;
            std::error_code error;
            // A group is a leftover only once the test that made it (its
            // name's pid) is gone: another test program beside this one may
            // have made its group a moment ago and not yet moved into it.
            for (const auto& old : std::filesystem::directory_iterator(base, error)) {
                const std::string name = old.path().filename().string();
                if (name.rfind("factorize-test-", 0) != 0) continue;
                const long owner = std::strtol(name.c_str() + 15, nullptr, 10);
                if (owner > 0 && kill(static_cast<pid_t>(owner), 0) == 0) continue;
                rmdir(old.path().c_str());
            }
            const std::string dir = std::string(base) + "/factorize-test-" + std::to_string(getpid());
            if (v2) {
                subtree_control_ = std::string(base) + "/cgroup.subtree_control";
                added_cpu_ = !has_word(read(subtree_control_), "cpu");
                if (added_cpu_ && !write(subtree_control_, "+cpu")) {
                    why_not_ = "the kernel refused to enable the cpu controller in " + subtree_control_;
                    added_cpu_ = false;
                    return;
                }
            }
            if (!std::filesystem::create_directory(dir, error)) {
                why_not_ = "cannot make " + dir + ": " + error.message();
                restore_subtree_control();
                continue;
            }
            // Each write read back: a kernel that refuses a quota says so
            // here, not as a test's misleading assertion about throttling.
            const bool quota_set = v1 ? write(dir + "/cpu.cfs_period_us", "100000") &&
                                            write(dir + "/cpu.cfs_quota_us", quota) &&
                                            read(dir + "/cpu.cfs_quota_us") == quota
                                      : write(dir + "/cpu.max", quota + " 100000") && read(dir + "/cpu.max") == quota + " 100000";
            if (!quota_set) {
                why_not_ = "the kernel refused a quota of " + quota + " µs per 100000 in " + dir;
                rmdir(dir.c_str());
                restore_subtree_control();
                return;
            }
            dir_ = dir;
            start_guardian();
            return;
        }
        if (why_not_.empty()) why_not_ = "no writable cgroup cpu controller here (run as root on a machine with cgroup v1 or v2)";
    }
    ~QuotaGroup() {
        if (guardian_ <= 0) return;
        close(lifeline_);  // the guardian's cue: it clears the group and goes
        int status = 0;
        while (waitpid(guardian_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    QuotaGroup(const QuotaGroup&) = delete;
    QuotaGroup& operator=(const QuotaGroup&) = delete;

    const std::string& dir() const { return dir_; }
    // Why there is no group, when dir() is empty.
    const std::string& why_not() const { return why_not_; }

    // Lifts the quota: the group's processes may use every CPU.
    void lift() const {
        if (dir_.empty()) return;
        if (std::filesystem::exists(dir_ + "/cpu.cfs_quota_us"))
            write(dir_ + "/cpu.cfs_quota_us", "-1");
        else
            write(dir_ + "/cpu.max", "max 100000");
    }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        return text;
    }
    static bool write(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }
    static bool has_word(const std::string& text, const std::string& word) {
        std::istringstream words(text);
        std::string w;
        while (words >> w)
            if (w == word) return true;
        return false;
    }
    void restore_subtree_control() {
        if (added_cpu_) write(subtree_control_, "-cpu");
        added_cpu_ = false;
    }

    // Forks the guardian: it waits for the test to close its end of a pipe
    // (on purpose, or by dying), then kills what is left in the group,
    // removes it and puts subtree_control back. Everything it needs is made
    // before the fork: it only makes system calls.
    void start_guardian() {
        int fds[2];
        // Only the test holds the writing end: close-on-exec keeps it from
        // every program the test starts, which could outlive it.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string procs = dir_ + "/cgroup.procs";
        const std::string dir = dir_, control = added_cpu_ ? subtree_control_ : "";
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid == 0) {
            close(fds[1]);
            setpgid(0, 0);  // out of the test's group: a kill of that group leaves it
            char byte;
            while (::read(fds[0], &byte, 1) != 0) {
            }
            for (int tries = 0; tries < 100 && rmdir(dir.c_str()) != 0; ++tries) {
                char buffer[4096];
                const int fd = open(procs.c_str(), O_RDONLY);
                ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer - 1) : 0;
                if (fd >= 0) close(fd);
                buffer[n > 0 ? n : 0] = 0;
                for (char* p = buffer; *p;) {
                    char* end = p;
                    const long victim = strtol(p, &end, 10);
                    if (end == p) break;
                    if (victim > 0) kill(static_cast<pid_t>(victim), SIGKILL);
                    p = end;
                    while (*p == '\n') ++p;
                }
                usleep(100000);
            }
            if (!control.empty()) {
                const int fd = open(control.c_str(), O_WRONLY);
                if (fd >= 0) {
                    ssize_t ignored = ::write(fd, "-cpu", 4);
                    (void)ignored;
                    close(fd);
                }
            }
            _exit(0);
        }
        close(fds[0]);
        lifeline_ = fds[1];
        guardian_ = pid;
    }

    std::string dir_, why_not_, subtree_control_;
    bool added_cpu_ = false;
    pid_t guardian_ = -1;
    int lifeline_ = -1;
};

}  // namespace testing_support
