// Daemons that a test starts (munged, slurmctld, slurmd and what they fork)
// and the means to be sure they end: they are found by the test's directory,
// which each of them has open, works in, or names in its environment; a
// watchdog ends them when the test process dies, even by SIGKILL; and a test
// clears the leftovers of an earlier run of its own that was killed before
// its watchdog could.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The environment variable that marks a test's daemons: "PID DIR", the
// test process's pid and its directory.
constexpr char kServiceMark[] = "FACTORIZE_TEST_SERVICE";

// Returns the processes, other than this one and except, that belong to
// dir: the mark names dir, or the working directory or an open file lies
// below it.
std::vector<pid_t> processes_of(const std::string& dir, pid_t except = 0);

// Ends the processes of dir: SIGTERM, up to grace seconds for them to go,
// then SIGKILL, until none is left. Returns how many there were.
int end_processes_of(const std::string& dir, double grace = 5, pid_t except = 0);

// Ends the daemons that a killed earlier run of the program named
// test_program left behind (its pid in their mark is gone), and returns the
// directories they belonged to.
std::vector<std::string> clear_leftovers(const std::string& test_program);

// Returns count consecutive TCP ports that nothing uses on any address,
// below the kernel's ephemeral range, chosen from this process's pid.
std::vector<int> free_ports(int count);

// A process of its own session that ends the processes of a directory when
// the test process that started it dies or calls disarm(). The test's end
// of a pipe is its lifeline: the kernel closes it however the test ends.
class Watchdog {
public:
    Watchdog(const std::string& watchdog_program, const std::string& dir);
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Lets the watchdog do its work now and go.
    void disarm();

private:
    int lifeline_ = -1;
};

}  // namespace testing_support
