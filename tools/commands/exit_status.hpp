// factorize_check's exit statuses. When several things happen at once, the
// first of these that applies decides: 2 for a usage or I/O error (a report
// or a byte of the run that could not be written), 130 after SIGINT or 143
// after SIGTERM, 1 for an invalid or incomplete run, 0 for success (a valid
// run).
#pragma once

namespace factorize {

constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
// fleet --drain --apply asked to drain more nodes than --max-drain allows,
// and drained none.
constexpr int kExitTooManyDrains = 3;
// After an interrupt, as a shell reports SIGINT and SIGTERM.
constexpr int kExitInterrupted = 130;
constexpr int kExitTerminated = 143;

// What happened during a command, for its exit status.
struct Outcome {
    bool io_error = false;    // a usage or I/O error
    int interrupted_by = 0;   // SIGINT or SIGTERM, or 0
    bool invalid = false;     // an invalid or incomplete run
};

// Returns the exit status for an outcome, in the order above.
int exit_status(const Outcome& outcome);

}  // namespace factorize
