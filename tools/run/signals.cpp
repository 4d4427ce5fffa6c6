/*
 * Notes SIGINT, SIGTERM and SIGHUP in sig_atomic_t flags from one handler and wakes a poll loop by
 * writing a byte to a non-blocking self-pipe. install must run before signals matter, since it
 * sets the descriptor the handler writes to; the accessors only read the flags.
 */
#include "run/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace factorize {
namespace {

// Each flag is set by the handler and only read elsewhere.
volatile sig_atomic_t got_interrupt = 0;  // SIGINT or SIGTERM: the first signal number
// Counts every SIGINT and SIGTERM, so a repeated interrupt can be told from the first.
volatile sig_atomic_t interrupt_count = 0;
volatile sig_atomic_t got_hangup = 0;
// A plain copy of the write end, since the handler cannot reach the RunSignals object.
int wake_write_fd = -1;

void on_signal(int sig) {
    // errno is restored on exit because write may change it under the interrupted code.
    const int saved = errno;
    if (sig == SIGHUP) {
        got_hangup = 1;
    } else {
        if (got_interrupt == 0) got_interrupt = sig;
        interrupt_count = interrupt_count + 1;
    }
    char byte = 0;
    // The pipe is non-blocking: when it is full the byte is dropped, but a wake is already
    // pending.
    ssize_t ignored = write(wake_write_fd, &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

std::string RunSignals::install() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("cannot make a pipe: ") + strerror(errno);
    wake_read_ = Fd(fds[0]);
    wake_write_ = Fd(fds[1]);
    wake_write_fd = wake_write_.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the self-pipe, not EINTR, wakes the loop
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &action, nullptr) != 0) return std::string("cannot catch signals: ") + strerror(errno);
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        return std::string("cannot ignore SIGPIPE and SIGXFSZ: ") + strerror(errno);
    return "";
}

void RunSignals::drain() const {
    char bytes[64];
    // Reads until the non-blocking pipe is empty and read fails with EAGAIN.
    while (read(wake_read_.get(), bytes, sizeof bytes) > 0) {
    }
}

int RunSignals::interrupts() const { return interrupt_count; }
int RunSignals::first_interrupt() const { return got_interrupt; }
bool RunSignals::hung_up() const { return got_hangup != 0; }

}  // namespace factorize
