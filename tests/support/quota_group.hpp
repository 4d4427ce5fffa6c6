// A control group with a CPU quota, made by a test (as root, with a
// writable cgroup v1 cpu or v2 controller) and removed when it ends.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace testing_support {

// A control group of the test's own with a quota of half a CPU, removed
// when the test ends; one left by a killed run is removed first.
class QuotaGroup {
public:
    QuotaGroup() {
        for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup"}) {
            if (access(base, W_OK) != 0) continue;
            const bool v1 = std::filesystem::exists(std::string(base) + "/cpu.cfs_period_us") ||
                            std::filesystem::exists(std::string(base) + "/cpu.cfs_quota_us");
            const bool v2 = std::filesystem::exists(std::string(base) + "/cgroup.subtree_control");
            if (!v1 && !v2) continue;
            std::error_code error;
            for (const auto& old : std::filesystem::directory_iterator(base, error))
                if (old.path().filename().string().rfind("factorize-test-", 0) == 0) rmdir(old.path().c_str());
            const std::string dir = std::string(base) + "/factorize-test-" + std::to_string(getpid());
            if (!std::filesystem::create_directory(dir, error)) continue;
            dir_ = dir;
            if (v1) {
                std::ofstream(dir + "/cpu.cfs_period_us") << 100000;
                std::ofstream(dir + "/cpu.cfs_quota_us") << 50000;
            } else {
                std::ofstream(std::string(base) + "/cgroup.subtree_control") << "+cpu";
                std::ofstream(dir + "/cpu.max") << "50000 100000";
            }
            return;
        }
    }
    ~QuotaGroup() {
        // Empty once its processes have ended; the kernel may take a moment.
        for (int i = 0; i < 50 && !dir_.empty() && rmdir(dir_.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string& dir() const { return dir_; }

    // Lifts the quota: the group's processes may use every CPU.
    void lift() const {
        if (dir_.empty()) return;
        if (std::filesystem::exists(dir_ + "/cpu.cfs_quota_us"))
            std::ofstream(dir_ + "/cpu.cfs_quota_us") << -1;
        else
            std::ofstream(dir_ + "/cpu.max") << "max 100000";
    }

private:
    std::string dir_;
};

}  // namespace testing_support
