// What the kernel counts for each thread of a running process: the time it
// ran on a CPU and the time it waited, runnable, for one
// (/proc/PID/task/TID/schedstat), or, where the kernel keeps no schedstat,
// the CPU time that stat's utime and stime give (to a clock tick, and no
// waiting), read below FACTORIZE_FSROOT (run/kernel_files.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/kernel_files.hpp"

namespace factorize {

struct ThreadTimes {
    pid_t tid = 0;
    uint64_t run_ns = 0;                 // on a CPU
    std::optional<uint64_t> wait_ns;     // runnable, waiting for a CPU; none without schedstat
    bool from_schedstat = true;          // else run_ns is utime + stime, to a tick
    uint64_t start_ticks = 0;            // when the thread started, in clock ticks since boot
    int last_cpu = -1;                   // the CPU it ran on last
};

// Returns the calling thread's CPU time in seconds: what the machine's
// dividers are timed by, so that a busy machine that takes the CPU away for
// a while does not make them look slower.
double thread_cpu_seconds();

// Reads one thread's times; nothing when the thread is gone.
std::optional<ThreadTimes> read_thread(pid_t pid, pid_t tid);

// Reads every thread of process pid, in the order the threads were created
// (start time, then id counted on from the process's own, across the wrap
// at pid_max); empty when the process is gone.
std::vector<ThreadTimes> read_threads(pid_t pid);

}  // namespace factorize
