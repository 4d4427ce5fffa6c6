// Starting the project's executables from tests: arguments, environment,
// standard streams, signals, and what they wrote. Every child runs in a
// process group of its own and under a time limit: a child that outlives its
// limit is ended with everything it started, and the test fails with a
// message that names what it was waiting for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// How long a test waits for one child unless it says otherwise: about ten
// times the longest that a test's child takes on 2 busy CPUs (5 s), and
// less than any label's limit in tests/CMakeLists.txt.
constexpr double kDefaultTimeLimit = 60;

struct ProcessResult {
    int exit_code = -1;  // the exit status, or -1 when a signal ended it
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;  // ended by the test after its time limit
    std::string out;     // standard output, unless it was sent to a file
    std::string err;     // standard error
};

struct ProcessOptions {
    std::vector<std::string> argv;             // argv[0] is the program's path
    std::map<std::string, std::string> env;    // set on top of this process's environment
    std::vector<std::string> unset_env;        // removed from it
    std::string stdout_path;                   // when set, standard output goes to this file
    bool pipe_stdin = false;                   // else standard input is /dev/null
    double time_limit = kDefaultTimeLimit;     // seconds from the start to the end of wait()
    std::string waiting_for;                   // what the test waits for; else the command line
};

// A child process whose standard output and error are collected by
// background readers while the test writes to its standard input.
class Child {
public:
    struct Shared;  // what the readers collected, shared with them

    explicit Child(const ProcessOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Writes all of data to the child's standard input; false once it is closed.
    bool write_stdin(const std::string& data);
    void close_stdin();
    // Sends sig to the child alone, as a user's kill would.
    void send_signal(int sig);
    // Ends the child's whole process group with SIGKILL.
    void end_group();
    // Says whether the child ends within this many seconds, without closing
    // its standard input.
    bool ended_within(double seconds);
    // Waits for the child to end and returns what it wrote and how it ended.
    // Past the time limit it ends the child's process group, adds a test
    // failure that names what was waited for, and returns with timed_out.
    ProcessResult wait();
    // Return what the child has written to standard output or error so far.
    std::string out_so_far();
    std::string err_so_far();

private:
    void finish_readers(bool after_timeout);

    pid_t pid_ = -1;
    double time_limit_;
    std::string waiting_for_;
    std::chrono::steady_clock::time_point started_;
    int stdin_fd_ = -1;
    std::thread reader_;
    Shared* shared_;
    bool waited_ = false;
    bool reaped_ = false;
    int status_ = 0;
    ProcessResult result_;
};

// Runs a program to its end with standard input on /dev/null.
ProcessResult run_process(const ProcessOptions& options);
ProcessResult run_process(const std::vector<std::string>& argv);

// Returns the lines of text, each without its "\n".
std::vector<std::string> split_lines(const std::string& text);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Returns a fresh empty directory below the system's temporary directory.
// The test's main removes it when the test passes and keeps it, naming it,
// when the test fails.
std::string make_temp_dir();
// Returns the directories made since the last call, and forgets them.
std::vector<std::string> take_temp_dirs();

// Returns the path of the executable of this name on PATH, or "" when none.
std::string find_program(const std::string& name);

}  // namespace testing_support
