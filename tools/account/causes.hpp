// The parts of a team's time and the causes that keep it off its CPUs, each
// once: its name (a monitoring label; the record's field is NAME_seconds),
// its words wherever a part is shown (watch, compare, the pictures), and for
// a cause from outside the team the words a verdict gives it and the short
// name a drain's reason or a fleet's label carries. Every reader of the
// account takes them from here.
#pragma once

#include <optional>
#include <string>

#include "account/time_account.hpp"

namespace factorize {

struct TimePart {
    double TimeParts::*seconds;
    const char* name;     // running, throttled, ...
    const char* words;    // "throttled by the CPU quota"
    const char* outside;  // a cause from outside the team: its short name ("cpu_quota"), else nullptr
    const char* because;  // a cause as a verdict's reason ("throttled by the CPU quota"), else nullptr
};

// In the account's order, which a bar of it stacks too: running first, what
// the team waited for, then the time after and within its blocks.
inline constexpr TimePart kTimeParts[] = {
    {&TimeParts::running, "running", "dividing (on a CPU)", nullptr, nullptr},
    {&TimeParts::waiting_own, "waiting_for_own_members", "waiting for a CPU behind the team's own members", nullptr,
     nullptr},
    {&TimeParts::waiting_others, "waiting_for_other_processes", "waiting for a CPU behind other processes",
     "other_processes", "other processes held its CPUs"},
    {&TimeParts::throttled, "throttled", "throttled by the CPU quota", "cpu_quota", "throttled by the CPU quota"},
    {&TimeParts::stolen, "stolen", "taken by the hypervisor", "hypervisor", "the hypervisor took it"},
    {&TimeParts::idle, "idle_after_block", "waiting for the slowest member", nullptr,
     "its members waited for the slowest one"},
    {&TimeParts::output_lock, "output_lock", "asleep before the block's end (the output lock)", nullptr, nullptr},
    {&TimeParts::unaccounted, "unaccounted", "unaccounted (counters that disagree)", nullptr, nullptr},
};

static_assert(sizeof(TimeParts) == sizeof(kTimeParts) / sizeof(kTimeParts[0]) * sizeof(double),
              "every part of TimeParts is in kTimeParts");

// Returns the part that counts seconds.
inline const TimePart& time_part(double TimeParts::*seconds) {
    for (const TimePart& part : kTimeParts)
        if (part.seconds == seconds) return part;
    return kTimeParts[0];  // unreachable: every part of TimeParts is in the table
}

// Returns "81.3 s a member: 74.1 s dividing, 6.8 s waiting for the slowest
// member, ...": the average member's time, the parts that matter, largest
// first. The rate it divided at is the record's to say, as every reader
// shows it.
std::string where_time_went(const TimeAccount& account);

}  // namespace factorize
