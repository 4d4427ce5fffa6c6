// Following a running benchmark's output, as watch does: every byte read
// is kept in the log at once, verified, each line timed, and progress shown;
// signals wake the loop at once (run/signals.hpp). What else a guided run
// reads along the way (the kernel's counters, the hypervisor's share) it
// does through hooks, at the banner, at each line and at each turn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "model/cost.hpp"
#include "model/sharing.hpp"
#include "run/output_keeper.hpp"
#include "run/signals.hpp"
#include "run/timeline.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// After an interrupt, how long the output may take to end: the benchmark
// gets the same signal, and what it wrote before is still to be read.
constexpr double kDrainSeconds = 2.0;
// How often the display is redrawn on a terminal.
constexpr double kTerminalRefresh = 0.5;
// How often a failing log is tried again while no output arrives.
constexpr double kRetrySeconds = 1.0;
// The longest the loop waits without calling the tick hook.
constexpr double kTickSeconds = 0.25;

// What a guided run does besides following: each hook may be empty.
struct FollowHooks {
    std::function<void(double ms)> tick;                             // each turn of the loop
    std::function<void(int64_t team, double ms)> banner;             // once the banner has arrived
    std::function<void(const AcceptedLine& line, double ms)> line;   // each accepted line, once timed
};

// What the read loop saw.
struct Followed {
    int interrupted_by = 0;   // SIGINT or SIGTERM, or 0
    std::string input_error;  // why the output could not be read
    double elapsed = 0;       // seconds, until the output ended
};

// Follows the run: reads the output from input until it ends, keeping every
// byte in the log, verifying it, timing each line and showing progress
// (every interval seconds, or kTerminalRefresh on a terminal); stops early
// after an interrupt, which it passes on to child (once the output has had
// kDrainSeconds to end), or at once after a second one. Times are
// milliseconds since the call.
Followed follow(double interval, const RunSignals& signals, int input, pid_t child, OutputKeeper& log,
                Verifier& verifier, Timeline& timeline, const RangeCost& costs, const Dividers& dividers,
                const FollowHooks& hooks);

}  // namespace factorize
