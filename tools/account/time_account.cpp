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



}  // namespace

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
    // A thread missing from the last readings: the time it was not seen,
    // from its last reading to the end, is idle after its member's last
    // line (the process was ending) and unaccounted before it. Counted once:
    // the pieces above cover up to its last reading.
    const double finish = readings[std::max(done, seen_end)].ms;
    out.parts.unaccounted += (finish - readings[seen_end].ms) / 1000;
    out.parts.idle += (readings[end].ms - finish) / 1000;
    if (t_done && t_done->run_ns >= t0.run_ns) out.dividing_seconds = static_cast<double>(t_done->run_ns - t0.run_ns) / 1e9;
    return out;
}

// Returns how each figure of the account was measured, for the record.
HowMeasured how_measured(const TimeAccount& account, const AccountInput& in, bool quota, uint64_t at_once) {
    HowMeasured how;
    const Dividers& d = in.dividers;
    how.span = "from the banner's arrival to the last member's last line, as watch saw them";
    how.causes_of_waiting =
        "a thread's run delay reaches schedstat only when it next gets a CPU, so each member's waiting while busy is "
        "divided among the causes in the proportions the team's readings show over that time";
    how.running = account.waiting_measured
                         ? "each thread's run time, /proc/PID/task/TID/schedstat"
                         : "each thread's utime + stime, /proc/PID/task/TID/stat, to a clock tick (no schedstat here)";
    how.waiting = account.waiting_measured
                         ? "each thread's run delay (runnable, not on a CPU), schedstat"
                         : "not measured: without schedstat a thread's waiting cannot be told from its sleeping; both "
                           "are counted as idle";
    how.throttled = quota ? "the busy members' waiting up to the group's own throttled time (cpu.stat) over each "
                               "interval, or where that cannot be read, while the team's CPUs stood idle under the "
                               "quota (" + quota_text(in.limits.quota) + ")"
                             : std::string(in.limits.quota.measured ? "none: no CPU quota"
                                                                    : "not measured: the CPU quota could not be read");
    how.waiting_others =
        std::string("waiting up to the CPU time that other processes used on the team's CPUs (/proc/stat's busy time "
                    "less the team's run time)") +
        (in.limits.in_container ? "; in a container (" + in.limits.container_why +
                                      ") /proc/stat counts the whole host, so this includes other containers"
                                : "");
    how.waiting_own = "the rest of the waiting: more busy members than CPUs";
    how.stolen = "the steal of the team's CPUs (/proc/stat) in proportion to each member's running" +
                    std::string(in.limits.in_container ? "; host-wide in a container" : "");
    how.idle_and_output_lock =
        account.members_known
            ? "the rest of each member's time, neither on a CPU nor waiting for one: asleep before its last line is "
              "the output lock (or another sleep of its own), after it idle until the last member's last line"
            : "the rest of each thread's time, neither on a CPU nor waiting for one, counted as idle: the members "
              "could not be told apart, so idle and the output lock are not separated";
    how.divider_rate = "the members' remainder tests over their CPU time up to their last lines" +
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
    for (const TimeParts& p : parts) account.team += p;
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

}  // namespace factorize
