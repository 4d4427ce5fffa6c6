// `factorize_check screen [--seconds S] [--out FILE] [--hostname] [--force]`:
// screens this node in about a minute (host/screen.hpp) and writes the
// screen's record, which fleet sets against other nodes' screens. It never
// runs or stands in for the benchmark; it says so in its output and record.
#include "commands/commands.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "host/screen.hpp"
#include "present/prometheus.hpp"
#include "present/screen_text.hpp"
#include "record/record.hpp"
#include "record/screen_record.hpp"
#include "run/files.hpp"
#include "text/console.hpp"

namespace factorize {

int run_screen(const ScreenOptions& options) {
    if (!options.out.empty()) {
        const std::string error = check_creatable(options.out, options.force);
        if (!error.empty()) {
            console().say("screen: " + error + (options.force ? "" : "; pass --force to replace it"));
            return kExitUsage;
        }
    }
    RunHost host;
    host.host = probe_host(options.hostname);
    host.start_utc = utc_now();
    host.load_1min_start = load_average_1min();
    // One thread a core: a core's hardware threads share its divider.
    std::vector<int> cpus;
    for (const auto& core : host.host.topology.allowed_cores)
        if (!core.empty()) cpus.push_back(core.front());
    host.cpu_affinity = cpus;
    const std::vector<Finding> findings = preflight(preflight_facts(host.host));
    console().err(preflight_text(findings));
    // The clock timed around the screen and along it, as around a run.
    const std::vector<int> timed_cpus = clock_cpus(host.host.topology);
    ClockMoments clock;
    clock.before = estimate_clock(timed_cpus);
    ClockAlong along(timed_cpus);
    const Screen screen = screen_cpus(cpus, options.seconds);
    clock.along = along.stop();
    if (!screen.error.empty()) {
        console().say("screen: " + screen.error);
        return kExitUsage;
    }
    clock.after = estimate_clock(timed_cpus);
    host.end_utc = utc_now();
    host.load_1min_end = load_average_1min();
    console().out(screen_text(screen, clock, host));
    const nlohmann::json record = screen_record(screen, host, clock, findings);
    int status = kExitValid;
    if (!options.out.empty()) {
        const std::string error = write_whole_file(options.out, record_text(record), options.force);
        if (error.empty()) {
            console().say("record: " + options.out + " (a screen's)");
        } else {
            console().say("screen: cannot write " + options.out + ": " + error);
            status = kExitUsage;
        }
    }
    if (!options.prometheus.empty() && !write_textfile(options.prometheus, node_exposition(view_of(options.out, record))))
        status = kExitUsage;
    return status;
}

}  // namespace factorize
