#include "run/follow.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "run/progress.hpp"
#include "text/console.hpp"

namespace factorize {

namespace {

// The display on standard error: a bar redrawn in place on a terminal, a
// line every interval elsewhere; news from the log's keeper on lines of
// their own, clearing the bar first.
struct Display {
    Display(double interval, const RangeCost& costs, const Dividers& of_range)
        : terminal(isatty(2)), period(terminal ? kTerminalRefresh : interval), next_report(period),
          dividers(of_range), tracker(costs, of_range) {}

    // Says what the log's keeper has to say.
    void news(OutputKeeper& log) {
        const std::string news = log.take_news();
        if (news.empty()) return;
        if (shown) console().err("\r\033[K");
        shown = false;
        console().say(news);
    }

    // Shows the progress when it is due, unless watch's terminal has gone;
    // with the share of their cores the members got, where the timeline has
    // their CPU time.
    void report(double now, const Timeline& timeline, int64_t team) {
        if (now < next_report) return;
        if (!console().hung_up()) {
            std::vector<double> cpu;
            if (team > 0 && timeline.has_cpu_times()) {
                const uint64_t members = static_cast<uint64_t>(team);
                // A CPU second is worth less than a core's when members share cores' threads.
                const double worth = members > dividers.cores
                                         ? cores_busy(dividers, members) / static_cast<double>(members)
                                         : 1.0;
                for (int64_t m = 0; m < team; ++m)
                    cpu.push_back(timeline.last_cpu_time(m).value_or(0) * worth);
            }
            const Progress p = tracker.progress(now, cpu);
            console().err(terminal ? "\r" + progress_bar(p) + "\033[K" : progress_line(p) + "\n");
            shown = terminal;
        }
        next_report = now + period;
    }

    // Clears the bar at the end, so that the summary starts a clean line.
    void clear() {
        if (shown && !console().hung_up()) console().err("\r\033[K");
    }

    const bool terminal;
    const double period;
    double next_report;
    bool shown = false;
    const Dividers dividers;
    ProgressTracker tracker;
};

// Passes bytes that arrived at arrived seconds, already in the log, to the
// verifier, the timeline and the hooks.
void take(std::string_view bytes, double arrived, Verifier& verifier, Timeline& timeline, const FollowHooks& hooks) {
    verifier.feed(bytes);
    if (verifier.result().team > 0 && !timeline.banner_ms()) {
        timeline.banner(arrived * 1000);
        // By its banner the benchmark has loaded its OpenMP runtime.
        if (hooks.banner) hooks.banner(verifier.result().team, arrived * 1000);
    }
    for (const AcceptedLine& line : verifier.take_accepted()) {
        timeline.add(line, arrived * 1000);
        if (hooks.line) hooks.line(line, arrived * 1000);
    }
}

}  // namespace

Followed follow(double interval, const RunSignals& signals, int input, pid_t child, OutputKeeper& log,
                Verifier& verifier, Timeline& timeline, const RangeCost& costs, const Dividers& dividers,
                const FollowHooks& hooks) {
    Followed run;
    Display display(interval, costs, dividers);
    const auto start = std::chrono::steady_clock::now();
    auto seconds_since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int interrupts_seen = 0;
    double drain_until = INFINITY, next_retry = kRetrySeconds;
    static char buffer[1 << 16];
    for (;;) {
        const double now = seconds_since_start();
        if (signals.hung_up() && !console().hung_up()) console().hang_up();  // the display stops; the run goes on
        if (signals.interrupts() > interrupts_seen) {
            interrupts_seen = signals.interrupts();
            if (interrupts_seen > 1) break;  // a second interrupt: stop now
            run.interrupted_by = signals.first_interrupt();
            if (child > 0) kill(child, run.interrupted_by);
            drain_until = now + kDrainSeconds;
        }
        if (now >= drain_until) break;
        if (hooks.tick) hooks.tick(now * 1000);
        if (log.failing() && now >= next_retry) {
            log.retry();
            next_retry = now + kRetrySeconds;
        }
        display.news(log);
        display.report(now, timeline, verifier.result().team);
        double until = std::min({display.next_report, drain_until, now + kTickSeconds});
        if (log.failing()) until = std::min(until, next_retry);
        struct pollfd ready[2] = {{input, POLLIN, 0}, {signals.wake_fd(), POLLIN, 0}};
        const int polled = poll(ready, 2, static_cast<int>(std::ceil(std::max(until - now, 0.0) * 1000)));
        if (polled < 0 && errno != EINTR) {
            run.input_error = strerror(errno);
            break;
        }
        if (polled <= 0) continue;
        if (ready[1].revents) signals.drain();
        if (!ready[0].revents) continue;
        const ssize_t n = read(input, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 || (n < 0 && errno == EIO)) break;  // EIO: the pseudo-terminal's last writer has gone
        if (n < 0) {
            run.input_error = strerror(errno);
            break;
        }
        // Kept first, so that whatever happens next, these bytes survive.
        const std::string_view bytes(buffer, static_cast<size_t>(n));
        log.append(bytes);
        const double arrived = seconds_since_start();
        take(bytes, arrived, verifier, timeline, hooks);
        display.tracker.update(verifier.result(), arrived);
    }
    // A signal may have come while the last bytes were read.
    if (signals.interrupts() > interrupts_seen && run.interrupted_by == 0)
        run.interrupted_by = signals.first_interrupt();
    if (signals.hung_up()) console().hang_up();
    verifier.finish();
    run.elapsed = seconds_since_start();
    display.clear();
    return run;
}

}  // namespace factorize
