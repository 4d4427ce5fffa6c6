// The signals a guided run answers: SIGINT and SIGTERM stop the benchmark
// and keep the log whole, SIGHUP (watch's own terminal gone) only stops the
// display. The handlers only note the signal and wake the loop through a
// self-pipe, so that poll returns at once.
#pragma once

#include <string>

#include "run/files.hpp"

namespace factorize {

class RunSignals {
public:
    // Installs the handlers and the self-pipe, and ignores SIGPIPE and
    // SIGXFSZ (a closed reader and a file-size limit must show as failed
    // writes). Returns "" or what failed. One instance a process.
    std::string install();

    // The descriptor that becomes readable when a signal arrives.
    int wake_fd() const { return wake_read_.get(); }
    // Empties the self-pipe after a wake.
    void drain() const;

    // How many SIGINT and SIGTERM have arrived, and the first one's number.
    int interrupts() const;
    int first_interrupt() const;
    // Says whether SIGHUP has arrived.
    bool hung_up() const;

private:
    Fd wake_read_, wake_write_;
};

}  // namespace factorize
