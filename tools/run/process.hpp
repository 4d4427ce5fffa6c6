// run/: running and following the benchmark: its process and pseudo-terminal, its
// output kept whole, signals, files, and the kernel's counters of its threads.
//
// Other programs that factorize_check starts: finding them on PATH, running
// one to its end, and waiting for one that should be ending.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace factorize {

// Returns the path that execvp would run for name, or name itself.
std::string resolve_command(const std::string& name);

// What to do with a program's output.
enum class Output { kInherit, kDiscard, kToStandardError, kDiscardStandardOutput };

// Runs argv[0] (a path) with argv to its end. Returns its exit status, -1
// when it could not run, or kEndedBySignal.
constexpr int kEndedBySignal = -2;
int run_program(const std::vector<std::string>& argv, Output output);

// Runs argv[0] (a path) with argv to its end and returns the first
// max_bytes of its standard output (its errors discarded); nothing when it
// could not run, did not exit with status 0, or took longer than
// time_limit seconds (then it is killed).
std::optional<std::string> program_output(const std::vector<std::string>& argv, size_t max_bytes = 4096,
                                          double time_limit = 5);

// Waits up to two seconds for pid to end, then kills it and waits for it.
// Returns its wait status (0 when it cannot be waited for).
int wait_or_kill(pid_t pid);

}  // namespace factorize
