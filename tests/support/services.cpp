#include "services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string link_target(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

bool below(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Returns the value of the mark in a process's environment, or "".
std::string mark_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(kServiceMark) + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    return "";
}

// Splits a mark "PID DIR" into its parts; pid 0 when it is not one.
std::pair<pid_t, std::string> parse_mark(const std::string& mark) {
    std::istringstream in(mark);
    long pid = 0;
    std::string dir;
    in >> pid;
    std::getline(in >> std::ws, dir);
    return {static_cast<pid_t>(pid), dir};
}

bool belongs_to(pid_t pid, const std::string& dir) {
    const std::string root = "/proc/" + std::to_string(pid);
    if (parse_mark(mark_of(pid)).second == dir) return true;
    if (below(link_target(root + "/cwd"), dir)) return true;
    DIR* fds = opendir((root + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds))
        if (entry->d_name[0] != '.' && below(link_target(root + "/fd/" + entry->d_name), dir)) found = true;
    closedir(fds);
    return found;
}

std::string program_name(pid_t pid) {
    const std::string exe = link_target("/proc/" + std::to_string(pid) + "/exe");
    return exe.substr(exe.rfind('/') + 1);
}

bool port_is_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound on every address without SO_REUSEADDR: this fails whenever any
    // address has the port, listening or still in TIME_WAIT.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

}  // namespace

std::vector<pid_t> processes_of(const std::string& dir, pid_t except) {
    std::vector<pid_t> found;
    for (pid_t pid : all_processes())
        if (pid != getpid() && pid != except && belongs_to(pid, dir)) found.push_back(pid);
    return found;
}

int end_processes_of(const std::string& dir, double grace, pid_t except) {
    std::set<pid_t> seen;
    // Ending one may start another (slurmd's step daemons finish their
    // jobs), so the directory is searched again until nothing is left.
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> pids = processes_of(dir, except);
        if (pids.empty()) break;
        for (pid_t pid : pids) {
            seen.insert(pid);
            kill(pid, SIGTERM);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
        while (!processes_of(dir, except).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t pid : processes_of(dir, except)) kill(pid, SIGKILL);
        // A killed child of this process stays a zombie until reaped.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    return static_cast<int>(seen.size());
}

std::vector<std::string> clear_leftovers(const std::string& test_program) {
    std::set<std::string> dirs;
    for (pid_t pid : all_processes()) {
        const auto [owner, dir] = parse_mark(mark_of(pid));
        if (owner <= 0 || dir.empty() || owner == getpid()) continue;
        // A run still going, of this program or of another test program
        // beside it (ctest runs several at once; each is named *_test): not
        // ours to end. A mark whose owner's pid now names another program
        // is a leftover.
        if (kill(owner, 0) == 0) {
            const std::string name = program_name(owner);
            if (name == test_program || (name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0)) continue;
        }
        if (dir.find("/factorize-test-") == std::string::npos) continue;
        dirs.insert(dir);
    }
    for (const std::string& dir : dirs) end_processes_of(dir, 2);
    return {dirs.begin(), dirs.end()};
}

std::vector<int> free_ports(int count) {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const int first = 20000, last = std::min(low, 32768) - count;
    if (last <= first) throw std::runtime_error("no room for ports below the ephemeral range");
    const int span = last - first;
    for (int tries = 0; tries < span; ++tries) {
        const int start = first + (getpid() * 7 + tries) % span;
        bool all_free = true;
        for (int i = 0; i < count && all_free; ++i) all_free = port_is_free(start + i);
        if (all_free) {
            std::vector<int> ports;
            for (int i = 0; i < count; ++i) ports.push_back(start + i);
            return ports;
        }
    }
    throw std::runtime_error("no free ports below the ephemeral range");
}

Watchdog::Watchdog(const std::string& watchdog_program, const std::string& dir) {
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string log = dir + "/watchdog.log";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(lifeline[0], 0);  // the only end it keeps; dup2 leaves it open across exec
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execl(watchdog_program.c_str(), watchdog_program.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    // The watchdog leaves its parent at once (it lives in a session of its
    // own, out of reach of whatever ends this test's process tree).
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(lifeline_);
        lifeline_ = -1;
        throw std::runtime_error("the watchdog " + watchdog_program + " did not start; see " + log);
    }
}

void Watchdog::disarm() {
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
}

}  // namespace testing_support
