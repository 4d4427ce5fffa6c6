/*
 * Starts a program as a child in a process group of its own, with its standard output and error
 * read by a background thread into strings shared under a mutex, its standard input piped or taken
 * from /dev/null, and its environment built from the test's own with names unset and set.
 * Child::wait polls the child until the time limit counted from construction, ends the whole group
 * if the limit passes, joins the reader and returns exit code, signal and captured text, adding a
 * test failure on a timeout. The destructor ends and waits for any child not yet waited for.
 * run_process is construction plus wait, and the remaining helpers split text, read files, make
 * temporary directories and search PATH.
 */
#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

// The reader thread appends to out and err under the mutex while the owner copies them under the
// same mutex; the Child deletes it only after wait has joined that thread.
struct Child::Shared {
    std::mutex mutex;
    std::string out, err;
    std::atomic<bool> stop{false};  // readers give up on pipes a stray grandchild keeps open
    std::atomic<bool> done{false};  // both pipes were closed
};

namespace {

// Reads the child's standard output and error (either fd may be -1) until
// both are closed, or until told to stop.
void drain(int out_fd, int err_fd, Child::Shared* shared) {
    struct Stream {
        int fd;
        std::string* sink;
    } streams[2] = {{out_fd, &shared->out}, {err_fd, &shared->err}};
    char buffer[65536];
    for (;;) {
        // The poll set is rebuilt on every pass from the streams still open, and open_streams maps
        // each poll slot back to its stream so that a closed one drops out.
        pollfd fds[2];
        nfds_t count = 0;
        Stream* open_streams[2];
        for (Stream& stream : streams)
            if (stream.fd >= 0) {
                fds[count] = {stream.fd, POLLIN, 0};
                open_streams[count++] = &stream;
            }
        // The 100 ms poll timeout below bounds how long a stop request goes unnoticed.
        if (count == 0 || shared->stop) break;
        if (poll(fds, count, 100) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up still lets read return buffered data first; the stream is closed only when
            // read returns 0 or fails.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                close(open_streams[i]->fd);
                open_streams[i]->fd = -1;
                continue;
            }
            std::lock_guard<std::mutex> lock(shared->mutex);
            open_streams[i]->sink->append(buffer, static_cast<size_t>(n));
        }
    }
    // Only streams left open by a stop reach here; those that met end of file were already closed.
    for (Stream& stream : streams)
        if (stream.fd >= 0) close(stream.fd);
    shared->done = true;
}

// Keeps failure messages short: a joined line of 350 characters becomes its first 300 followed by
// "...".
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

// The map holds one entry per name, and sets are applied after unsets, so with unset_env {"A"} and
// env {{"A","1"}} the child gets A=1.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without '=' are dropped, and a name repeated in environ keeps its last value.
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> list;
    for (const auto& [name, value] : env) list.push_back(name + "=" + value);
    return list;
}

}  // namespace

Child::Child(const ProcessOptions& options)
    : time_limit_(options.time_limit),
      waiting_for_(options.waiting_for.empty() ? command_line(options.argv) : options.waiting_for),
      started_(std::chrono::steady_clock::now()),
      shared_(new Shared) {
    if (options.argv.empty()) throw std::invalid_argument("Child: empty argv");
    // The -1 defaults mark which pipes exist; the standard error pipe is always made.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.stdout_path.empty() && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // Everything the child needs is prepared before fork: only async-signal-
    // safe calls may follow it in a multi-threaded test process.
    std::vector<std::string> env = child_environment(options);
    // These pointers point into env and args, which live until the constructor returns, past the
    // fork.
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int out_file = -1;
    if (!options.stdout_path.empty()) {
        out_file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_file < 0) throw std::runtime_error("cannot open " + options.stdout_path);
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A group of its own, so that ending the child ends whatever it
        // started in its group too.
        setpgid(0, 0);
        // dup2 clears close-on-exec on the target, so only descriptors 0, 1 and 2 survive execve
        // out of these.
        dup2(options.pipe_stdin ? in_pipe[0] : null_fd, 0);
        dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Ignored signals stay ignored across execve, so they are reset in case the test process
        // ignores them.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        // execve does no PATH search, so argv[0] must be a path; status 127 reports a failed exec.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also here: the test may signal the group before the child has run
    close(null_fd);
    if (out_file >= 0) close(out_file);
    if (options.pipe_stdin) {
        close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    close(err_pipe[1]);
    // The reader thread takes ownership of both read ends and closes them.
    reader_ = std::thread(drain, out_pipe[0], err_pipe[0], shared_);
}

Child::~Child() {
    if (!waited_) {
        end_group();
        wait();
    }
    delete shared_;
}

// Loops over partial writes; returns false when there is no stdin pipe or a write fails.
bool Child::write_stdin(const std::string& data) {
    size_t done = 0;
    while (stdin_fd_ >= 0 && done < data.size()) {
        ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return stdin_fd_ >= 0;
}

void Child::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

void Child::send_signal(int sig) {
    // Once reaped the pid may belong to another process, so it is not signalled.
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// A negative pid makes kill reach every process in the group.
void Child::end_group() {
    // The group outlives its leader when the leader's children live on, so
    // it is ended even after the leader was reaped.
    if (pid_ > 0) kill(-pid_, SIGKILL);
}

std::string Child::out_so_far() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->out;
}

std::string Child::err_so_far() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->err;
}

// Polls every 10 ms: with 0.05 s it checks at 0, 10, 20, 30, 40 and 50 ms, then gives up; a reaped
// child's status stays in status_ for wait.
bool Child::ended_within(double seconds) {
    for (int waited_ms = 0; !reaped_; waited_ms += 10) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        else if (waited_ms >= seconds * 1000) return false;
        else usleep(10000);
    }
    return true;
}

void Child::finish_readers(bool after_timeout) {
    // After a timeout, a grandchild outside the group may still hold the
    // pipes: what arrives within a second is kept, the rest is not waited for.
    if (after_timeout) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!shared_->done && std::chrono::steady_clock::now() < give_up) usleep(10000);
        shared_->stop = true;
    }
    reader_.join();
}

// Repeat calls return the stored result; status starts from status_ so a child already reaped by
// ended_within keeps its status.
ProcessResult Child::wait() {
    if (waited_) return result_;
    close_stdin();
    int status = status_;
    bool timed_out = false;
    const auto deadline = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(time_limit_));
    while (!reaped_) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR, such as the child being already gone, also ends the loop.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            reaped_ = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            end_group();
            // After SIGKILL this blocking wait returns promptly, retrying only on interruption.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        } else {
            usleep(2000);
        }
    }
    finish_readers(timed_out);
    waited_ = true;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        result_.out = shared_->out;
        result_.err = shared_->err;
    }
    // exit_code and signal keep their defaults when the status is not of that kind.
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.timed_out = timed_out;
    if (timed_out)
        ADD_FAILURE() << "timed out after " << time_limit_ << " s waiting for " << waiting_for_
                      << "; its process group was ended\nstandard error so far:\n"
                      << result_.err;
    return result_;
}

ProcessResult run_process(const ProcessOptions& options) {
    Child child(options);
    return child.wait();
}

ProcessResult run_process(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    return run_process(options);
}

// A trailing newline adds no empty line: "a\n\nb\n" gives "a", "", "b", and empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {
std::mutex temp_dirs_mutex;
std::vector<std::string> temp_dirs;
}  // namespace

// An empty TMPDIR falls back to /tmp; mkdtemp fills in the XXXXXX in place, and each path is
// recorded under the mutex.
std::string make_temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/factorize-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    std::lock_guard<std::mutex> lock(temp_dirs_mutex);
    temp_dirs.push_back(pattern);
    return pattern;
}

// Swapping hands the recorded paths over and leaves the list empty.
std::vector<std::string> take_temp_dirs() {
    std::lock_guard<std::mutex> lock(temp_dirs_mutex);
    std::vector<std::string> taken;
    taken.swap(temp_dirs);
    return taken;
}

// Takes the first executable match in PATH order, skipping empty entries, and returns an empty
// string when none is found.
std::string find_program(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

}  // namespace testing_support
