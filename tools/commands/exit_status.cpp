/*
 * Turns a command's outcome into its exit status, checking an I/O error first, then a signal, then
 * invalidity.
 */
#include "commands/exit_status.hpp"

#include <signal.h>

namespace factorize {

int exit_status(const Outcome& outcome) {
    if (outcome.io_error) return kExitUsage;
    if (outcome.interrupted_by == SIGTERM) return kExitTerminated;
    // Any nonzero signal other than SIGTERM, SIGINT included, gives 130.
    if (outcome.interrupted_by != 0) return kExitInterrupted;
    if (outcome.invalid) return kExitInvalid;
    return kExitValid;
}

}  // namespace factorize
