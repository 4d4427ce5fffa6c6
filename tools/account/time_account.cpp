#include "account/time_account.hpp"

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <cstdio>

#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// A member that used more CPU than this after its last line was not that
// member: the runtime spins a little at the region's end, no more.
constexpr double kAfterFinishSlackSeconds = 0.05;

const ThreadTimes* find_thread(const TeamReading& reading, pid_t tid) {
    for (const ThreadTimes& t : reading.threads)
        if (t.tid == tid) return &t;
    return nullptr;
}

// Returns the first reading at or after ms, or the last.
const TeamReading& reading_at(const std::vector<TeamReading>& readings, double ms) {
    for (const TeamReading& r : readings)
        if (r.ms >= ms) return r;
    return readings.back();
}

// Says whether member k is thread k of the first reading, by each member's
// CPU time standing still after its last line; why not in how.
bool members_are_threads(const AccountInput& in, std::string& how) {
    const TeamReading& first = in.readings.front();
    if (in.team <= 0 || first.threads.size() != static_cast<size_t>(in.team)) {
        how = "the benchmark had " + plural(first.threads.size(), "thread", "threads") + " for a team of " +
              std::to_string(in.team) + ": the team is accounted as a whole";
        return false;
    }
    const TeamReading& last = in.readings.back();
    for (size_t m = 0; m < in.member_finish_ms.size() && m < first.threads.size(); ++m) {
        const double finish = in.member_finish_ms[m];
        if (finish < 0) continue;
        const ThreadTimes* at_finish = find_thread(reading_at(in.readings, finish), first.threads[m].tid);
        const ThreadTimes* at_end = find_thread(last, first.threads[m].tid);
        if (!at_finish || !at_end || at_end->run_ns < at_finish->run_ns) continue;
        const double after = static_cast<double>(at_end->run_ns - at_finish->run_ns) / 1e9;
        if (after > kAfterFinishSlackSeconds) {
            how = "thread " + std::to_string(m) + " ran " + fixed(after, 2) + " s after member " + std::to_string(m) +
                  "'s last line: the threads are not the members in the runtime's order; the team is accounted "
                  "as a whole";
            return false;
        }
    }
    how = "member k is the k-th thread the runtime created (member 0 the initial thread), confirmed by each "
          "member's CPU time standing still after its last line";
    return true;
}

void add(TimeParts& sum, const TimeParts& p) {
    sum.running += p.running;
    sum.waiting_own += p.waiting_own;
    sum.waiting_others += p.waiting_others;
    sum.throttled += p.throttled;
    sum.stolen += p.stolen;
    sum.idle += p.idle;
    sum.output_lock += p.output_lock;
    sum.unaccounted += p.unaccounted;
}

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
    // The reading before this moment: every thread as last read.
    auto before = std::find_if(readings_.rbegin(), readings_.rend(), [&](const TeamReading& r) { return r.ms < ms; });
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
        if (t.tid == member_tids_[member]) last = &t;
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

double TimeParts::total() const {
    return running + waiting_own + waiting_others + throttled + stolen + idle + output_lock + unaccounted;
}

namespace {

// Returns the readings without any thread whose counters went back: a
// thread read while it was being torn down at the process's end.
std::vector<TeamReading> monotonic(std::vector<TeamReading> readings) {
    std::map<pid_t, std::pair<uint64_t, uint64_t>> latest;  // run, wait
    for (TeamReading& r : readings)
        r.threads.erase(std::remove_if(r.threads.begin(), r.threads.end(),
                                       [&](const ThreadTimes& t) {
                                           const uint64_t wait = t.wait_ns.value_or(0);
                                           auto [it, fresh] = latest.try_emplace(t.tid, t.run_ns, wait);
                                           if (!fresh && (t.run_ns < it->second.first || wait < it->second.second))
                                               return true;
                                           it->second = {t.run_ns, wait};
                                           return false;
                                       }),
                        r.threads.end());
    return readings;
}

// The causes' shares of the waiting, and the steal share of the CPUs.
struct Shares {
    double throttled = 0, others = 0, own = 1, steal = 0;
};

// The team's waiting in each interval between readings, by cause. A
// thread's run delay reaches schedstat only when it next gets a CPU, so an
// interval's figures say how the waiting divides among the causes, and each
// member's own waiting is divided in those proportions over the time it was
// busy.
class IntervalCauses {
public:
    IntervalCauses(const std::vector<TeamReading>& readings, double cpus, bool quota) : n_(readings.size()) {
        throttled_.assign(n_, 0), others_.assign(n_, 0), own_.assign(n_, 0), steal_.assign(n_, 0), ticks_.assign(n_, 0);
        const std::vector<ThreadTimes>& threads = readings.front().threads;
        for (size_t i = 1; i < n_; ++i) {
            const TeamReading &a = readings[i - 1], &b = readings[i];
            const double dt = (b.ms - a.ms) / 1000;
            if (dt <= 0) continue;
            double team_run = 0, team_wait = 0;
            size_t busy = 0;
            for (const ThreadTimes& t : threads) {
                const ThreadTimes *ta = find_thread(a, t.tid), *tb = find_thread(b, t.tid);
                if (!ta || !tb) continue;
                const double run = static_cast<double>(tb->run_ns - ta->run_ns) / 1e9;
                const double wait = ta->wait_ns && tb->wait_ns ? static_cast<double>(*tb->wait_ns - *ta->wait_ns) / 1e9 : 0;
                team_run += run;
                team_wait += wait;
                if (run + wait > 0.1 * dt) ++busy;
            }
            const double ticks = static_cast<double>(b.cpus.total - a.cpus.total);
            const double capacity = cpus * dt;
            const double busy_s = ticks > 0 ? static_cast<double>(b.cpus.busy - a.cpus.busy) / ticks * capacity : team_run;
            steal_[i] = ticks > 0 ? static_cast<double>(b.cpus.steal - a.cpus.steal) : 0;
            ticks_[i] = ticks;
            const double idle_s = std::max(0.0, capacity - busy_s - (ticks > 0 ? steal_[i] / ticks : 0) * capacity);
            // Throttling is the kernel's own count where the group's cpu.stat
            // was read (its runqueues' throttled time, summed over its CPUs:
            // a busy member waits on each); else the waiting while the
            // team's CPUs stood idle under the quota, which others' work on
            // those CPUs hides. Waiting while others ran is theirs; the rest
            // is the team's own.
            const bool counted = a.throttling && b.throttling;
            const double kernel = counted ? std::max(0.0, b.throttling->throttled_seconds - a.throttling->throttled_seconds) : 0;
            throttled_[i] = !quota     ? 0
                            : counted ? std::min(team_wait, kernel)
                                      : std::min(team_wait, idle_s / cpus * static_cast<double>(busy));
            others_[i] = std::min(team_wait - throttled_[i], std::max(0.0, busy_s - team_run));
            own_[i] = team_wait - throttled_[i] - others_[i];
        }
    }

    // Returns the shares over readings [from, to].
    Shares over(size_t from, size_t to) const {
        double t = 0, o = 0, w = 0, stolen = 0, ticks = 0;
        for (size_t i = from + 1; i <= to && i < n_; ++i) {
            t += throttled_[i];
            o += others_[i];
            w += own_[i];
            stolen += steal_[i];
            ticks += ticks_[i];
        }
        Shares s;
        const double all = t + o + w;
        if (all > 0) s = {t / all, o / all, w / all, 0};
        s.steal = ticks > 0 ? stolen / ticks : 0;
        return s;
    }

private:
    size_t n_;
    std::vector<double> throttled_, others_, own_, steal_, ticks_;
};

// Adds to parts the time of one thread between two of its readings, busy
// (before its member's last line) or not.
void add_piece(TimeParts& p, const ThreadTimes* a, const ThreadTimes* b, double span, const Shares& shares, bool busy) {
    if (span <= 0 || !a || !b || b->run_ns < a->run_ns) return;
    const double run = static_cast<double>(b->run_ns - a->run_ns) / 1e9;
    const double wait = a->wait_ns && b->wait_ns ? static_cast<double>(*b->wait_ns - *a->wait_ns) / 1e9 : 0;
    p.running += run;
    p.throttled += wait * shares.throttled;
    p.waiting_others += wait * shares.others;
    p.waiting_own += wait * shares.own;
    const double gap = span - run - wait;
    const double stolen = std::min(std::max(gap, 0.0), shares.steal < 1 ? run * shares.steal / (1 - shares.steal) : 0);
    p.stolen += stolen;
    double rest = gap - stolen;
    if (rest < 0) {
        p.unaccounted += rest;  // the counters were read a moment apart
        rest = 0;
    }
    // Asleep while busy is the output lock (or another sleep of its own);
    // asleep after the last line, waiting for the others.
    (busy ? p.output_lock : p.idle) += rest;
}

// One thread's time over the readings: busy from the first reading to
// reading `done` (its member's last line, 0 for a member with no work or
// members not told apart), idle after it; and its CPU time while busy.
struct ThreadAccount {
    TimeParts parts;
    double dividing_seconds = 0;
};

ThreadAccount account_thread(const std::vector<TeamReading>& readings, const IntervalCauses& causes, size_t k,
                             size_t done) {
    ThreadAccount out;
    const size_t end = readings.size() - 1;
    const ThreadTimes& t0 = readings.front().threads[k];
    // The last reading at or before i that still holds the thread.
    auto holding = [&](size_t i) {
        for (size_t j = i + 1; j-- > 0;)
            if (find_thread(readings[j], t0.tid)) return j;
        return size_t{0};
    };
    const size_t seen_done = holding(done), seen_end = std::max(holding(end), seen_done);
    const ThreadTimes *t_done = find_thread(readings[seen_done], t0.tid), *t_end = find_thread(readings[seen_end], t0.tid);
    auto seconds = [&](size_t from, size_t to) { return (readings[to].ms - readings[from].ms) / 1000; };
    add_piece(out.parts, &t0, t_done, seconds(0, seen_done), causes.over(0, seen_done), true);
    add_piece(out.parts, t_done, t_end, seconds(seen_done, seen_end), causes.over(seen_done, seen_end), false);
    // A thread gone before a reading: the time it was not seen, idle when
    // its member had finished (the process was ending).
    const double unseen = seconds(seen_end, end) + seconds(seen_done, done);
    (seen_done == done ? out.parts.idle : out.parts.unaccounted) += unseen;
    if (t_done && t_done->run_ns >= t0.run_ns) out.dividing_seconds = static_cast<double>(t_done->run_ns - t0.run_ns) / 1e9;
    return out;
}

// Returns how each figure of the account was measured, for the record.
std::map<std::string, std::string> how_measured(const TimeAccount& account, const AccountInput& in, bool quota,
                                                uint64_t at_once) {
    std::map<std::string, std::string> how;
    const Dividers& d = in.dividers;
    how["span"] = "from the banner's arrival to the last member's last line, as watch saw them";
    how["causes_of_waiting"] =
        "a thread's run delay reaches schedstat only when it next gets a CPU, so each member's waiting while busy is "
        "divided among the causes in the proportions the team's readings show over that time";
    how["running"] = account.waiting_measured
                         ? "each thread's run time, /proc/PID/task/TID/schedstat"
                         : "each thread's utime + stime, /proc/PID/task/TID/stat, to a clock tick (no schedstat here)";
    how["waiting"] = account.waiting_measured
                         ? "each thread's run delay (runnable, not on a CPU), schedstat"
                         : "not measured: without schedstat a thread's waiting cannot be told from its sleeping; both "
                           "are counted as idle";
    how["throttled"] = quota ? "the busy members' waiting up to the group's own throttled time (cpu.stat) over each "
                               "interval, or where that cannot be read, while the team's CPUs stood idle under the "
                               "quota (" + quota_text(in.limits.quota) + ")"
                             : std::string(in.limits.quota.measured ? "none: no CPU quota"
                                                                    : "not measured: the CPU quota could not be read");
    how["waiting_for_other_processes"] =
        std::string("waiting up to the CPU time that other processes used on the team's CPUs (/proc/stat's busy time "
                    "less the team's run time)") +
        (in.limits.in_container ? "; in a container (" + in.limits.container_why +
                                      ") /proc/stat counts the whole host, so this includes other containers"
                                : "");
    how["waiting_for_own_members"] = "the rest of the waiting: more busy members than CPUs";
    how["stolen"] = "the steal of the team's CPUs (/proc/stat) in proportion to each member's running" +
                    std::string(in.limits.in_container ? "; host-wide in a container" : "");
    how["idle_and_output_lock"] =
        account.members_known
            ? "the rest of each member's time, neither on a CPU nor waiting for one: asleep before its last line is "
              "the output lock (or another sleep of its own), after it idle until the last member's last line"
            : "the rest of each thread's time, neither on a CPU nor waiting for one, counted as idle: the members "
              "could not be told apart, so idle and the output lock are not separated";
    how["divider_rate"] = "the members' remainder tests over their CPU time up to their last lines" +
                          std::string(account.core_seconds_per_cpu_second < 1
                                          ? ", each CPU second worth " + fixed(account.core_seconds_per_cpu_second, 3) +
                                                " of a core (SMT factor " + fixed(d.smt_factor, 2) + ", " +
                                                std::to_string(at_once) + " members on " + d.text() + ")"
                                          : "");
    return how;
}

}  // namespace

TimeAccount account_time(const AccountInput& in) {
    TimeAccount account;
    if (in.readings.size() < 2 || in.readings.front().threads.empty()) {
        account.why_not = "the benchmark's threads could not be read twice (a run too short, or a command that "
                          "is not the benchmark itself)";
        return account;
    }
    AccountInput cleaned = in;
    cleaned.readings = monotonic(in.readings);
    const std::vector<TeamReading>& readings = cleaned.readings;
    const TeamReading& first = readings.front();
    account.measured = true;
    account.span_seconds = (readings.back().ms - first.ms) / 1000;
    account.threads = first.threads.size();
    account.members_known = members_are_threads(cleaned, account.members_how);
    for (const ThreadTimes& t : first.threads) account.waiting_measured &= t.from_schedstat;
    const bool quota = in.limits.quota.measured && in.limits.quota.cpus.has_value();
    const IntervalCauses causes(readings, static_cast<double>(std::max<uint64_t>(in.cpus, 1)), quota);

    // Each thread, busy until its member's last line.
    std::vector<TimeParts> parts;
    std::vector<double> dividing(first.threads.size(), 0);
    for (size_t k = 0; k < first.threads.size(); ++k) {
        const bool no_work = account.members_known && (k >= in.member_tests.size() || in.member_tests[k] == 0);
        const double finish_ms = account.members_known && k < in.member_finish_ms.size() ? in.member_finish_ms[k] : -1;
        size_t done = readings.size() - 1;
        if (!account.members_known || no_work) done = 0;
        else if (finish_ms >= 0) done = static_cast<size_t>(&reading_at(readings, finish_ms) - &readings.front());
        const ThreadAccount thread = account_thread(readings, causes, k, done);
        parts.push_back(thread.parts);
        if (account.members_known && !no_work) dividing[k] = thread.dividing_seconds;
    }
    for (const TimeParts& p : parts) add(account.team, p);
    if (account.members_known) account.members = parts;

    // The divider: the team's remainder tests over its CPU time up to the
    // members' last lines (the runtime's spinning at the region's end is no
    // division), each CPU second worth what the SMT model says of a thread
    // sharing its core.
    const Dividers& d = in.dividers;
    const uint64_t at_once =
        std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(in.team, 1)), d.cores * d.threads_per_core);
    account.core_seconds_per_cpu_second = at_once > d.cores ? cores_busy(d, at_once) / static_cast<double>(at_once) : 1.0;
    uint64_t tests = 0;
    for (uint64_t t : in.member_tests) tests += t;
    double cpu_seconds = account.team.running;
    if (account.members_known) {
        cpu_seconds = 0;
        for (size_t m = 0; m < parts.size(); ++m) {
            cpu_seconds += dividing[m];
            const uint64_t member_tests = m < in.member_tests.size() ? in.member_tests[m] : 0;
            account.member_rates.push_back(member_tests > 0 && dividing[m] > 0
                                               ? std::optional<double>(static_cast<double>(member_tests) / dividing[m])
                                               : std::nullopt);
        }
    }
    if (tests > 0 && cpu_seconds > 0)
        account.divider_rate = static_cast<double>(tests) / (cpu_seconds * account.core_seconds_per_cpu_second);

    if (first.throttling && readings.back().throttling) {
        account.kernel_throttled_seconds = readings.back().throttling->throttled_seconds - first.throttling->throttled_seconds;
        account.throttled_periods = readings.back().throttling->throttled_periods - first.throttling->throttled_periods;
    }
    account.how_measured = how_measured(account, in, quota, at_once);
    return account;
}

namespace {

nlohmann::json parts_json(const TimeParts& p, bool waiting_measured) {
    auto seconds = [](double s) { return std::round(s * 1000) / 1000; };
    auto waiting = [&](double s) { return waiting_measured ? nlohmann::json(seconds(s)) : nlohmann::json(nullptr); };
    return {{"running_seconds", seconds(p.running)},
            {"waiting_for_own_members_seconds", waiting(p.waiting_own)},
            {"waiting_for_other_processes_seconds", waiting(p.waiting_others)},
            {"throttled_seconds", waiting(p.throttled)},
            {"stolen_seconds", seconds(p.stolen)},
            {"idle_after_block_seconds", seconds(p.idle)},
            {"output_lock_seconds", seconds(p.output_lock)},
            {"unaccounted_seconds", seconds(p.unaccounted)},
            {"total_seconds", seconds(p.total())}};
}

}  // namespace

nlohmann::json time_account_json(const TimeAccount& account, const AccountInput& input) {
    nlohmann::json j = {{"measured", account.measured}};
    if (!account.measured) {
        j["why_not"] = account.why_not;
        return j;
    }
    j["span_seconds"] = std::round(account.span_seconds * 1000) / 1000;
    j["benchmark_elapsed_seconds"] = number_or_null(input.benchmark_elapsed);
    j["threads"] = account.threads;
    j["team"] = parts_json(account.team, account.waiting_measured);
    j["members_known"] = account.members_known;
    j["members_how"] = account.members_how;
    nlohmann::json members = nlohmann::json::array();
    for (const TimeParts& p : account.members) members.push_back(parts_json(p, account.waiting_measured));
    j["members"] = members;
    j["divider_rate"] = number_or_null(account.divider_rate);
    j["core_seconds_per_cpu_second"] = account.core_seconds_per_cpu_second;
    nlohmann::json rates = nlohmann::json::array();
    for (const auto& r : account.member_rates) rates.push_back(r ? nlohmann::json(std::round(*r)) : nlohmann::json(nullptr));
    j["member_rates"] = rates;
    j["cpus"] = input.cpus;  // the quota and cpuset are the host's: host.cpu_limits
    j["kernel_throttled_seconds"] = number_or_null(account.kernel_throttled_seconds);
    j["throttled_periods"] = account.kernel_throttled_seconds ? nlohmann::json(account.throttled_periods) : nullptr;
    j["in_container"] = input.limits.in_container;
    j["how_measured"] = account.how_measured;
    return j;
}

std::string where_time_went(const TimeAccount& account, std::optional<double> clock_hz) {
    if (!account.measured || account.threads == 0) return "";
    const double n = static_cast<double>(account.threads);
    const TimeParts& t = account.team;
    auto s = [&](double seconds) { return fixed(seconds / n, 1) + " s"; };
    std::string text = fixed(account.span_seconds, 1) + " s a member: " + s(t.running) + " dividing";
    if (account.divider_rate) {
        text += " at " + four_significant(*account.divider_rate) + " tests/s a core";
        if (clock_hz) text += " (" + fixed(*clock_hz / *account.divider_rate, 2) + " cycles)";
    }
    std::vector<std::pair<double, std::string>> causes = {
        {t.waiting_own, "waiting for a CPU behind the team's own members"},
        {t.waiting_others, "waiting for a CPU behind other processes"},
        {t.throttled, "throttled by the CPU quota"},
        {t.stolen, "taken by the hypervisor"},
        {t.idle, "waiting for the slowest member"},
        {t.output_lock, "asleep before the block's end (the output lock)"},
    };
    std::stable_sort(causes.begin(), causes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [seconds, what] : causes)
        if (seconds / n >= 0.05 && seconds / n >= 0.002 * account.span_seconds) text += ", " + s(seconds) + " " + what;
    return text;
}

}  // namespace factorize
