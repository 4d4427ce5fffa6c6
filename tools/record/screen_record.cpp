/*
 * Turns a screen's per-core measurements into figures for the whole node, and writes them as a
 * record laid out like a run's. screen_figures sums tests, CPU seconds and wait seconds over the
 * cores, takes the longest core window as the wall time, and splits throttled and stolen time out
 * of it. screen_record calls screen_figures and places its figures under per_core, timeline and
 * time_account, so that view_of and the series readers find them where a run's record keeps them.
 */
#include "record/screen_record.hpp"

#include <algorithm>
#include <cmath>

#include "model/statistics.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {

const char* const kScreenWhat =
    "a screen, not a run of the benchmark: the benchmark's division on every core at once for a short "
    "while; its figures say which nodes deserve a whole run, which alone gives the benchmark's figures";

ScreenFigures screen_figures(const Screen& screen) {
    ScreenFigures f;
    double tests = 0;
    std::vector<double> core_rates;
    for (const ScreenCore& core : screen.cores) {
        tests += static_cast<double>(core.tests);
        f.running += core.cpu_seconds;
        f.waiting += core.wait_seconds.value_or(0);
        f.wall = std::max(f.wall, core.wall_seconds);
        // A core with no CPU time gets a rate of 0 instead of a division by zero, and that 0 still
        // counts toward the median.
        core_rates.push_back(core.cpu_seconds > 0 ? static_cast<double>(core.tests) / core.cpu_seconds : 0);
    }
    const double n = static_cast<double>(screen.cores.size());
    // The divider figure is tests per CPU second, pooled over all the cores: 3e9 tests in 10 CPU
    // seconds give 3e8.
    if (f.running > 0) f.divider = tests / f.running;
    // Dividing by the longest window times the core count gives the wall-clock rate per core: 3e9
    // tests over 2.5 s on 4 cores give 3e8.
    if (f.wall > 0 && n > 0) f.wall_clock = tests / (f.wall * n);
    // A throttled thread is off its CPU: the kernel counts that time as
    // neither running nor waiting, or (cgroup v1 here) as waiting. What the
    // window holds beyond both is throttling when the group says it was
    // throttled; and of the waiting, as much as the group's throttled time.
    if (screen.throttled_seconds && *screen.throttled_seconds > 0) {
        // For example, 4 cores over a 10 s window give 40 s. With 30 s running and 4 s waiting, 6
        // s are left as throttled. If the group reports 8 s throttled, 2 s of the waiting move
        // over to throttled, and never more than the waiting holds.
        f.throttled = std::max(0.0, f.wall * n - f.running - f.waiting);
        const double in_waiting = std::min(f.waiting, std::max(0.0, *screen.throttled_seconds - f.throttled));
        f.throttled += in_waiting;
        f.waiting -= in_waiting;
    }
    // steal_share is a share of the window, so the stolen seconds are that share times the wall
    // time times the core count.
    if (screen.steal_share) f.stolen = *screen.steal_share * f.wall * n;
    const std::optional<double> typical = median(core_rates);
    // A change of 0.1 means a core 10% faster than the median core. Every change is 0 when there
    // is no median or it is 0.
    for (double rate : core_rates) f.core_changes.push_back(typical && *typical > 0 ? rate / *typical - 1 : 0);
    return f;
}

nlohmann::json screen_record(const Screen& screen, const RunHost& host, const ClockMoments& clock,
                             const std::vector<Finding>& findings) {
    const ScreenFigures f = screen_figures(screen);
    const double wall = f.wall;
    nlohmann::json cores = nlohmann::json::array(), samples = nlohmann::json::array();
    for (size_t i = 0; i < screen.cores.size(); ++i) {
        const ScreenCore& core = screen.cores[i];
        cores.push_back({{"cpu", core.cpu},
                         {"remainder_tests", core.tests},
                         {"cpu_seconds", core.cpu_seconds},
                         {"wall_seconds", core.wall_seconds},
                         {"wait_seconds", number_or_null(core.wait_seconds)},
                         {"rate", core.cpu_seconds > 0 ? static_cast<double>(core.tests) / core.cpu_seconds : 0.0},
                         {"against_median_core", f.core_changes[i]}});
        for (double rate : core.samples) samples.push_back(rate);
    }
    // The samples are copied back out of the JSON array so that their median can be taken for the
    // timeline.
    std::vector<double> all(samples.begin(), samples.end());
    TimeParts parts;
    parts.running = f.running;
    parts.waiting_others = f.waiting;
    parts.throttled = f.throttled;
    parts.stolen = f.stolen;
    nlohmann::json r;
    r["schema_version"] = kRecordSchemaVersion;
    r["made_by"] = "factorize_check screen";
    r["status"] = "valid";
    r["screen"] = {{"what", kScreenWhat}, {"seconds", screen.seconds}, {"cofactor", screen.prime}, {"cores", cores}};
    r["result"] = {{"valid", true},
                   {"complete", true},
                   {"first_number", screen.prime},
                   {"last_number", screen.prime},
                   {"team", screen.cores.size()},
                   {"elapsed_seconds", wall}};
    r["per_core"] = {{"source", "a screen: per second of CPU time each core's thread got"},
                     {"sustained_rate", f.divider},
                     {"wall_clock_sustained_rate", f.wall_clock},
                     {"cores", screen.cores.size()},
                     {"threads_per_core", 1}};
    r["timeline"] = {{"per_core_rate", {{"median", number_or_null(median(all))}, {"sample_rate", samples}}}};
    r["time_account"] = {{"measured", true},
                         {"span_seconds", wall},
                         {"threads", screen.cores.size()},
                         {"how_measured", "each core's thread: its CPU clock and its schedstat wait; throttled: the "
                                          "window beyond both while the control group was throttled"},
                         {"team", parts_json(parts, true)}};
    r["host"] = host_json(host);
    r["clock"] = clock_json(clock, host.host.kernel_mhz, f.divider, published_divider_floor(host.host.vendor));
    r["preflight"] = preflight_json(findings);
    return r;
}

}  // namespace factorize
