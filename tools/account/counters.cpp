#include "account/counters.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "host/probe.hpp"

namespace factorize {

const ThreadTimes* find_thread(const TeamReading& reading, pid_t tid) {
    for (const ThreadTimes& t : reading.threads)
        if (t.tid == tid) return &t;
    return nullptr;
}

namespace {

// Returns the processes below pid, from /proc's parent links.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
    DIR* proc = opendir(kernel_path("/proc").c_str());
    if (!proc) return {};
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long p = strtol(entry->d_name, &end, 10);
        if (p <= 0 || *end != '\0') continue;
        std::ifstream stat(kernel_path("/proc/" + std::string(entry->d_name) + "/stat"));
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2)
            links.emplace_back(static_cast<pid_t>(p), static_cast<pid_t>(parent));
    }
    closedir(proc);
    std::vector<pid_t> found = {pid};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [p, parent] : links)
            if (parent == found[i]) found.push_back(p);
    found.erase(found.begin());
    return found;
}

}  // namespace

void CounterReader::read_all(double ms) {
    TeamReading r;
    r.ms = ms;
    r.threads = read_threads(pid_);
    r.cpus = cpu_times(cpus_);
    r.throttling = throttling(quota_);
    if (!r.threads.empty()) readings_.push_back(std::move(r));
}

void CounterReader::banner(pid_t child, int64_t team, const std::vector<uint64_t>& block_tests, double ms,
                           Timeline& timeline) {
    if (child <= 0 || team <= 0 || pid_ != 0) return;
    pid_ = child;
    // A wrapper that did not exec the benchmark: the benchmark is the
    // process below it with a thread a member.
    if (read_threads(child).size() != static_cast<size_t>(team))
        for (pid_t p : descendants(child))
            if (read_threads(p).size() == static_cast<size_t>(team)) {
                pid_ = p;
                break;
            }
    // The CPUs the team may use are its threads' together, whatever a
    // runtime bound each to; the CPUs' times are read over those.
    std::set<int> allowed;
    for (const ThreadTimes& thread : read_threads(pid_))
        for (int cpu : cpu_affinity(thread.tid)) allowed.insert(cpu);
    if (!allowed.empty()) cpus_ = team_affinity_ = std::vector<int>(allowed.begin(), allowed.end());
    read_all(ms);
    if (readings_.empty()) return;
    left_ = block_tests;
    for (uint64_t t : left_) members_left_ += t > 0;
    if (readings_.back().threads.size() == static_cast<size_t>(team)) {
        for (size_t m = 0; m < readings_.back().threads.size(); ++m) {
            member_tids_.push_back(readings_.back().threads[m].tid);
            timeline.cpu_time(static_cast<int64_t>(m), ms, static_cast<double>(readings_.back().threads[m].run_ns) / 1e9);
        }
    }
}

void CounterReader::line(int64_t member, uint64_t tests, double ms, Timeline& timeline) {
    if (readings_.empty() || member < 0) return;
    const size_t m = static_cast<size_t>(member);
    std::optional<ThreadTimes> own;
    if (m < member_tids_.size())
        if ((own = read_thread(pid_, member_tids_[m])))
            timeline.cpu_time(member, ms, static_cast<double>(own->run_ns) / 1e9);
    if (m >= left_.size() || left_[m] == 0) return;
    left_[m] -= std::min(left_[m], tests);
    if (left_[m] > 0) return;
    read_all(ms);
    // After the last block the process ends at once, its threads first: the
    // member's own thread, read a moment earlier, stands in for itself.
    if (own && (readings_.empty() || readings_.back().ms != ms)) {
        TeamReading r;
        r.ms = ms;
        r.cpus = cpu_times(cpus_);
        r.throttling = throttling(quota_);
        readings_.push_back(std::move(r));
    }
    if (own) {
        std::vector<ThreadTimes>& threads = readings_.back().threads;
        if (std::none_of(threads.begin(), threads.end(), [&](const ThreadTimes& t) { return t.tid == own->tid; }))
            threads.push_back(*own);
    }
    // Too late even for that: the process had ended when its last line was
    // read. The reading is made from the one before and the process's own
    // CPU clock, which the kernel keeps until the process is reaped.
    if (m < member_tids_.size() && !read_at(ms, member_tids_[m]))
        if (std::optional<TeamReading> ended = ended_reading(m, ms)) {
            if (!readings_.empty() && readings_.back().ms == ms) readings_.pop_back();
            readings_.push_back(std::move(*ended));
        }
    if (--members_left_ == 0 && !all_done_at_) all_done_at_ = readings_.size() - 1;
}

bool CounterReader::read_at(double ms, pid_t tid) const {
    if (readings_.empty() || readings_.back().ms != ms) return false;
    const std::vector<ThreadTimes>& threads = readings_.back().threads;
    return std::any_of(threads.begin(), threads.end(), [&](const ThreadTimes& t) { return t.tid == tid; });
}

std::optional<TeamReading> CounterReader::ended_reading(size_t member, double ms) const {
    // The last reading before this moment that holds the member's thread: a
    // reading made while the process was ending (a tick between its last
    // write and watch's reading of it) may lack it, and from such a reading
    // the member's time since its previous one would be lost.
    const pid_t tid = member_tids_[member];
    auto before = std::find_if(readings_.rbegin(), readings_.rend(),
                               [&](const TeamReading& r) { return r.ms < ms && find_thread(r, tid) != nullptr; });
    clockid_t clock;
    timespec now {};
    if (before == readings_.rend() || clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return std::nullopt;
    TeamReading r = *before;
    const uint64_t total_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    const uint64_t tail_ns = static_cast<uint64_t>((ms - r.ms) * 1e6);
    uint64_t read_ns = 0;
    ThreadTimes* last = nullptr;
    for (ThreadTimes& t : r.threads) {
        read_ns += t.run_ns;
        if (t.tid == tid) last = &t;
    }
    if (!last || !last->from_schedstat) return std::nullopt;
    // The other members were done, so what the process ran since is the
    // last member's, who was busy until its last line: of the time since,
    // what it did not run, it waited for a CPU.
    const uint64_t ran = std::min(total_ns > read_ns ? total_ns - read_ns : 0, tail_ns);
    last->run_ns += ran;
    if (last->wait_ns) *last->wait_ns += tail_ns - ran;
    r.ms = ms;
    r.cpus = cpu_times(cpus_);
    r.throttling = throttling(quota_);
    return r;
}

void CounterReader::tick(double ms) {
    if (readings_.empty() || all_done_at_) return;
    if (ms - readings_.back().ms >= kTeamReadingMs) read_all(ms);
}

std::vector<TeamReading> CounterReader::readings() const {
    if (!all_done_at_) return readings_;
    return std::vector<TeamReading>(readings_.begin(), readings_.begin() + static_cast<std::ptrdiff_t>(*all_done_at_) + 1);
}

}  // namespace factorize
