#include "run/interrupts.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace factorize {
namespace {

volatile sig_atomic_t noted_signal = 0;  // the first interrupt
volatile sig_atomic_t child_pid = 0;     // the program waited for, or 0

void on_interrupt(int sig) {
    const int saved = errno;
    if (noted_signal == 0) noted_signal = sig;
    // Ctrl-C reaches the whole group, a SIGTERM or a hang-up only us: the
    // program we wait for must end too, or we wait for it to finish.
    if (child_pid > 0) kill(child_pid, sig);
    errno = saved;
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int interrupt_signal() { return noted_signal; }

void throw_if_interrupted() {
    if (noted_signal != 0) throw Interrupted{noted_signal};
}

void pass_interrupts_to(int pid) { child_pid = pid; }

void end_by_signal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of these ends the process
}

ScratchDirectory::ScratchDirectory(const std::string& parent) {
    std::string pattern;
    if (parent.empty()) {
        const char* tmp = getenv("TMPDIR");
        pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/factorize_check.XXXXXX";
    } else {
        pattern = parent + "/.factorize_check-XXXXXX";
    }
    if (mkdtemp(pattern.data()))
        path_ = pattern;
    else
        error_ = "cannot make a temporary directory " + pattern + ": " + std::strerror(errno);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace factorize
