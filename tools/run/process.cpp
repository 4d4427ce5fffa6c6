/*
 * Runs other programs as children through fork and execv. resolve_command turns a bare name into a
 * path, since execv does not search PATH. run_program waits for the child and passes interrupts on
 * to it, program_output captures a child's standard output within a byte limit and a time limit,
 * and wait_or_kill waits briefly before killing. In the child, exit code 127 marks a failed exec,
 * and the callers report that as failure.
 */
#include "run/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "run/interrupts.hpp"

namespace factorize {

std::string resolve_command(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    // Without PATH, a common default list of directories is searched.
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // An unfound name is returned as it is; execv then fails and the child exits with 127.
    return name;
}

int run_program(const std::vector<std::string>& argv, Output output) {
    // execv needs non-const char pointers, so the arguments are copied into strings that can lend
    // them.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (output == Output::kDiscard) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        } else if (output == Output::kToStandardError) {
            dup2(2, 1);
        } else if (output == Output::kDiscardStandardOutput) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
        }
        execv(pointers[0], pointers.data());
        // _exit, not exit, so the child neither runs the parent's exit handlers nor flushes stdio
        // buffers copied from it.
        _exit(127);
    }
    // An interrupt that came before the program could be named is passed on now.
    pass_interrupts_to(pid);
    // An interrupt that came before pass_interrupts_to found no child to pass it to.
    if (const int sig = interrupt_signal()) kill(pid, sig);
    int status = 0;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    pass_interrupts_to(0);
    if (waited < 0) return -1;
    if (!WIFEXITED(status)) return kEndedBySignal;
    // A program that itself exits with 127 cannot be told apart from a failed exec and also counts
    // as failure.
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

std::optional<std::string> program_output(const std::vector<std::string>& argv, size_t max_bytes, double time_limit) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the child closes its own.
    close(pipe_fds[1]);
    std::string out;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(time_limit);
    bool timed_out = false;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        struct pollfd ready = {pipe_fds[0], POLLIN, 0};
        // The added millisecond keeps truncation from polling with 0: with 0.0004 seconds left it
        // waits 1 ms.
        const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left * 1000) + 1) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            timed_out = true;  // a program that should answer at once and does not
            break;
        }
        const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Read to the end, so that the program is not stopped by a full pipe.
        if (out.size() < max_bytes) out.append(chunk, std::min(static_cast<size_t>(n), max_bytes - out.size()));
    }
    close(pipe_fds[0]);
    // Killing the child on a timeout keeps the waitpid below from blocking.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

int wait_or_kill(pid_t pid) {
    int status = 0;
    // 200 tries 10 ms apart give the child about two seconds before SIGKILL.
    for (int tries = 0; tries < 200; ++tries) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // When waitpid fails for any other reason, such as no such child, status 0 is returned.
        if (done < 0 && errno != EINTR) return 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace factorize
