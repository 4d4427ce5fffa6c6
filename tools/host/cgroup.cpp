/*
 * Finds this process's control groups in /proc/PID/cgroup, then reads their CPU limits from the
 * kernel's files, every path going through kernel_path. A line with an empty controller list is
 * the v2 hierarchy under /sys/fs/cgroup. A v1 line is read under the mount found for its cpu or
 * cpuset controller. The quota is taken as the tightest along the group's ancestors by tightest,
 * and throttling later reads cpu.stat from the directory that quota came from.
 */
#include "host/cgroup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "run/kernel_files.hpp"
#include "text/format.hpp"

namespace factorize {
namespace {

// Returns the groups of a process: controller list to path, from
// /proc/PID/cgroup ("4:cpu,cpuacct:/a/b", or "0::/a/b" for v2).
std::vector<std::pair<std::string, std::string>> groups_of(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> groups;
    // A pid of 0 reads "self", the calling process.
    std::ifstream in(kernel_path("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/cgroup"));
    std::string line;
    while (std::getline(in, line)) {
        // b stays npos when there is no first colon, so lines without two colons are skipped;
        // everything after the second colon is the path. "4:cpu,cpuacct:/a/b" gives
        // ("cpu,cpuacct", "/a/b"), and "0::/a/b" gives ("", "/a/b").
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        groups.emplace_back(line.substr(a + 1, b - a - 1), line.substr(b + 1));
    }
    return groups;
}

// Matches whole comma-separated names only, so "cpu" is found in "cpu,cpuacct" but not in
// "cpuacct" alone.
bool lists(const std::string& controllers, const std::string& name) {
    std::istringstream in(controllers);
    for (std::string c; std::getline(in, c, ',');)
        if (c == name) return true;
    return false;
}

// Returns where a v1 controller's hierarchy is mounted: the usual places.
std::optional<std::string> v1_mount(const std::string& controllers, const std::string& name) {
    // The joint directory ("/sys/fs/cgroup/cpu,cpuacct") is tried before the single controller's,
    // and only a readable one is taken.
    for (const std::string& dir : {"/sys/fs/cgroup/" + controllers, "/sys/fs/cgroup/" + name})
        if (access(kernel_path(dir).c_str(), R_OK) == 0) return dir;
    return std::nullopt;
}

// Returns group and its ancestors, the group first: "/a/b", "/a", "/".
std::vector<std::string> lineage(std::string group) {
    std::vector<std::string> line;
    for (;;) {
        line.push_back(group.empty() ? "/" : group);
        // rfind on "/a" returns 0, leaving "", which the next pass pushes as "/" before stopping;
        // "" or "/" alone gives just "/".
        if (group.empty() || group == "/") break;
        group = group.substr(0, group.rfind('/'));
    }
    return line;
}

// The root group maps to the mount itself, so no trailing slash is added.
std::string join(const std::string& mount, const std::string& group) { return mount + (group == "/" ? "" : group); }

// Reads a v1 quota of one group: nothing when unreadable; cpus unset for -1.
std::optional<CpuQuota> v1_quota(const std::string& dir) {
    const auto quota = kernel_line(dir + "/cpu.cfs_quota_us");
    const auto period = kernel_line(dir + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    CpuQuota q;
    q.measured = true;
    q.version = 1;
    q.files = dir;
    const int64_t quota_us = std::strtoll(quota->c_str(), nullptr, 10), period_us = std::strtoll(period->c_str(), nullptr, 10);
    // v1 writes -1 for no quota, which fails this test and leaves cpus unset. For example, 150000
    // over 100000 gives 1.5 CPUs.
    if (quota_us > 0 && period_us > 0) {
        q.quota_us = quota_us;
        q.period_us = period_us;
        q.cpus = static_cast<double>(quota_us) / static_cast<double>(period_us);
    }
    return q;
}

// Reads a v2 quota of one group from cpu.max ("max 100000" or "50000 100000").
std::optional<CpuQuota> v2_quota(const std::string& dir) {
    const auto max = kernel_line(dir + "/cpu.max");
    if (!max) return std::nullopt;
    CpuQuota q;
    q.measured = true;
    q.version = 2;
    q.files = dir;
    std::istringstream in(*max);
    std::string quota;
    int64_t period_us = 0;
    in >> quota >> period_us;
    // "max 100000" leaves cpus unset, while "50000 100000" gives 0.5 CPUs.
    if (quota != "max" && period_us > 0) {
        q.quota_us = std::strtoll(quota.c_str(), nullptr, 10);
        q.period_us = period_us;
        q.cpus = static_cast<double>(*q.quota_us) / static_cast<double>(period_us);
    }
    return q;
}

// Returns the tightest quota along group's lineage below mount, read by
// read_one; not measured when the group's own files cannot be read. The
// root of a v2 hierarchy has no cpu.max and sets no quota.
template <typename Reader>
CpuQuota tightest(const std::string& mount, const std::string& group, Reader read_one) {
    CpuQuota best;
    bool own = true;
    for (const std::string& g : lineage(group)) {
        std::optional<CpuQuota> q = read_one(join(mount, g));
        // An unreadable root or ancestor is skipped. Only the group's own unreadable file, other
        // than "/", ends the walk with best still unmeasured.
        if (!q) {
            if (own && g != "/") return best;  // the group's own limit is unknown
            own = false;
            continue;
        }
        q->group = g;
        // The group's own reading becomes the base even without a quota, so the result is
        // measured. An ancestor replaces it only with a smaller cpus figure, or with any figure
        // where the base has none: own 2 and parent 1.5 gives the parent's.
        if (own) best = *q;
        own = false;
        if (q->cpus && (!best.cpus || *q->cpus < *best.cpus)) best = *q;
    }
    return best;
}

}  // namespace

uint64_t cpu_list_count(const std::string& list) {
    uint64_t count = 0;
    std::istringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
        const uint64_t last = dash == std::string::npos ? first : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
        // "0-3,8" counts 4 + 1 = 5; empty parts and reversed ranges add nothing.
        if (last >= first) count += last - first + 1;
    }
    return count;
}

CpuLimits cpu_limits(pid_t pid) {
    CpuLimits limits;
    const auto groups = groups_of(pid);
    for (const auto& [controllers, group] : groups) {
        if (controllers.empty()) {  // v2: one hierarchy for every controller
            // Only the first v2 line sets the quota. Where nothing could be read, the process's
            // own group is still kept for the text.
            if (!limits.quota.measured) {
                limits.quota = tightest("/sys/fs/cgroup", group, v2_quota);
                if (!limits.quota.measured) limits.quota.group = group;
            }
            if (!limits.cpuset.measured)
                if (auto cpus = kernel_line(join("/sys/fs/cgroup", group) + "/cpuset.cpus.effective")) {
                    limits.cpuset = {true, *cpus, cpu_list_count(*cpus)};
                }
            continue;
        }
        if (lists(controllers, "cpu"))
            if (auto mount = v1_mount(controllers, "cpu")) {
                limits.quota = tightest(*mount, group, v1_quota);
                if (!limits.quota.measured) limits.quota.group = group;
            }
        if (lists(controllers, "cpuset"))
            if (auto mount = v1_mount(controllers, "cpuset"))
                if (auto cpus = kernel_line(join(*mount, group) + "/cpuset.cpus")) {
                    limits.cpuset = {true, *cpus, cpu_list_count(*cpus)};
                }
    }
    // A container shows itself by the files its runtimes leave, or by
    // systemd's variable; /proc/stat there is the host's.
    if (access(kernel_path("/.dockerenv").c_str(), F_OK) == 0) limits.container_why = "/.dockerenv exists";
    else if (access(kernel_path("/run/.containerenv").c_str(), F_OK) == 0) limits.container_why = "/run/.containerenv exists";
    else if (const char* c = getenv("container"); c && *c) limits.container_why = std::string("container=") + c;
    limits.in_container = !limits.container_why.empty();
    return limits;
}

std::optional<Throttling> throttling(const CpuQuota& quota) {
    if (!quota.measured) return std::nullopt;
    std::ifstream in(kernel_path(quota.files + "/cpu.stat"));
    if (!in) return std::nullopt;
    Throttling t;
    bool seen = false;
    for (std::string key; in >> key;) {
        uint64_t value = 0;
        if (!(in >> value)) break;
        // Reading stops at the first key without a number. Without nr_periods the stats count as
        // unread, and nothing is returned.
        if (key == "nr_periods") t.periods = value, seen = true;
        else if (key == "nr_throttled") t.throttled_periods = value;
        else if (key == "throttled_time") t.throttled_seconds = static_cast<double>(value) / 1e9;  // v1: ns
        else if (key == "throttled_usec") t.throttled_seconds = static_cast<double>(value) / 1e6;  // v2: µs
    }
    if (!seen) return std::nullopt;
    return t;
}

std::string quota_text(const CpuQuota& quota) {
    if (!quota.measured) return "CPU quota not measured (no cgroup cpu files could be read)";
    if (!quota.cpus) return "no CPU quota";
    const std::string files = quota.version == 1 ? "cpu.cfs_quota_us " + std::to_string(*quota.quota_us) + " per " +
                                                       std::to_string(*quota.period_us) + " µs"
                                                 : "cpu.max " + std::to_string(*quota.quota_us) + " " +
                                                       std::to_string(*quota.period_us);
    // A set cpus always comes with quota_us and period_us in both readers, so those dereferences
    // hold. "CPU" stays singular only at exactly 1.
    return "a CPU quota of " + four_significant(*quota.cpus) + " CPU" + (*quota.cpus == 1 ? "" : "s") + " (cgroup v" +
           std::to_string(quota.version) + " " + quota.group + ": " + files + ")";
}

}  // namespace factorize
