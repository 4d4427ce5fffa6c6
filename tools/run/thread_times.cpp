#include "run/thread_times.hpp"

#include <ctime>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace factorize {

double thread_cpu_seconds() {
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}


std::optional<ThreadTimes> read_thread(pid_t pid, pid_t tid) {
    const std::string dir = kernel_path("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid));
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string field; fields >> field;) f.push_back(field);
    // An exiting thread's counters are no longer its own.
    if (f.size() < 37 || f[0] == "Z" || f[0] == "X" || f[0] == "x") return std::nullopt;
    ThreadTimes t;
    t.tid = tid;
    const uint64_t ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    t.start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
    t.last_cpu = std::atoi(f[36].c_str());
    std::ifstream schedstat(dir + "/schedstat");
    uint64_t run = 0, wait = 0;
    if (schedstat >> run >> wait) {
        t.run_ns = run;
        t.wait_ns = wait;
    } else if (!std::ifstream(dir + "/stat")) {
        // The thread ended between its stat and its schedstat. Its ticks
        // would stand in for a run time without a wait, which a later
        // reading takes for counters that went back: a member's last
        // stretch was lost that way, one run in twenty.
        return std::nullopt;
    } else {
        const long hz = sysconf(_SC_CLK_TCK);
        t.run_ns = ticks * (1000000000ULL / static_cast<uint64_t>(hz > 0 ? hz : 100));
        t.from_schedstat = false;
    }
    return t;
}

std::vector<ThreadTimes> read_threads(pid_t pid) {
    std::vector<ThreadTimes> threads;
    DIR* tasks = opendir(kernel_path("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return threads;
    while (dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = strtol(entry->d_name, &end, 10);
        if (tid <= 0 || *end != '\0') continue;
        if (std::optional<ThreadTimes> t = read_thread(pid, static_cast<pid_t>(tid))) threads.push_back(*t);
    }
    closedir(tasks);
    // Ids are handed out upwards from the process's own and wrap at
    // pid_max, so within one clock tick (a team is made in one) an id below
    // the process's was handed out after every id above it. Ordered by id
    // alone, a team of 64 made across the wrap read as members out of order.
    const auto made_after_process = [pid](pid_t tid) {
        return tid >= pid ? static_cast<int64_t>(tid) - pid : static_cast<int64_t>(tid) + (int64_t {1} << 32);
    };
    std::sort(threads.begin(), threads.end(), [&](const ThreadTimes& a, const ThreadTimes& b) {
        if (a.start_ticks != b.start_ticks) return a.start_ticks < b.start_ticks;
        return made_after_process(a.tid) < made_after_process(b.tid);
    });
    return threads;
}

}  // namespace factorize
