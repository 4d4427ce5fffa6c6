// What every reader of records derives from a record, in one place: the
// per-core rate with its fallback for records made before it was kept, the
// per-number samples that the bootstrap resamples, and what tells records
// apart in a picture's labels. compare, plot and report take these from
// here, and the picture script draws what plot hands it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/causes.hpp"
#include "model/bootstrap.hpp"
#include "model/cycles.hpp"
#include "model/range.hpp"

namespace factorize {

// A time account in CPUs' worth over its span: what the team got, and what
// each cause from outside took, by its part's name (kTimeParts: "throttled",
// ...); and the team's seconds of each part the account has, by its name.
struct AccountCpus {
    double got = 0;
    std::map<std::string, double> taken;
    double span_seconds = 0;
    std::map<std::string, double> team_seconds;
};

// What the divider's figure is, as every reader of a record names it.
inline constexpr char kDividerWords[] = "mean of the numbers' per-core rates";

// What a record says, worked out once when it is loaded: every reader of
// records takes its figures from here rather than from the document.
struct RecordView {
    std::string name;   // the file's name without its directory, cleaned: a column's heading
    std::string stem;   // the name without ".json": a picture's name
    std::string title;  // a picture's title: "NAME, team of 2, CPU MODEL[, STATUS]"
    Range range;
    std::optional<uint64_t> team;
    std::optional<uint64_t> cores;          // the machine's (logical CPUs in records made before the topology was kept)
    std::optional<double> rate;             // numbers a second, the whole run
    std::optional<double> elapsed_seconds;  // as the benchmark printed it
    // The record's two per-core figures, each with one name everywhere:
    //   the divider's: the mean of the numbers' per-core rates, which the
    //     bootstrap gives an interval, else the whole run's rate; its cycles
    //     are the clock over it;
    //   the whole run's: the remainder tests of the run over its time
    //     (per_core_rate_of), by CPU time where the run had a time account.
    // A record made before the time account times both by the wall clock.
    std::optional<double> divider_rate;
    std::optional<Cycles> divider_cycles;   // the clock over divider_rate, within the clock's interval, judged
                                            // against the vendor's published divider
    bool by_cpu_time = false;               // both figures are by the CPU time the members got
    std::optional<double> whole_run_rate;
    std::optional<double> wall_clock_rate;  // the whole run's per-core rate by the wall clock, else whole_run_rate
    SideSamples samples;                    // samples_of
    // Its samples are kept apart and not loaded (a store of views loads
    // only those a figure resamples): it has them, and divider_rate is
    // their mean.
    bool samples_apart = false;
    std::optional<double> clock_hz;         // the estimated core clock
    double clock_low_hz = 0, clock_high_hz = 0;  // its interval; 0 in records made before it was kept
    std::string vendor;                     // the processor's vendor_id: whose published divider applies
    std::optional<double> median_rate;      // the timeline's median per-core rate
    // The rate at which the cost model's line of progress runs: the
    // median per-core rate, else the run's sustained rate per member.
    std::optional<double> model_rate;
    // Each member's predicted finish in seconds since the start: the
    // record's own (members sharing cores), else the member's block at the
    // model's rate after the banner; nothing where the member has no block.
    std::vector<std::optional<double>> predicted_finish_seconds;
    std::optional<AccountCpus> account;     // account_cpus
    std::optional<std::string> quota_text;  // the CPU quota the run was under, as said
    std::optional<std::string> node;        // the run's node: Slurm's name, its pseudonym, or the host name
    bool screen = false;                    // a screen's record (factorize_check screen), not a run's
    // How the benchmark was built, to tell builds apart: the binary's hash
    // where it is known, else its compiler, flags and OpenMP runtime; and in
    // brief for a reader ("GCC 12.2, libgomp").
    std::string build;
    std::string build_brief;
    bool valid = false;                     // its status is "valid"
    std::optional<double> end_unix_seconds;  // when the run or screen ended (host.end_utc)
};

// Returns the view of a record read from file.
RecordView view_of(const std::string& file, const nlohmann::json& record);

// Returns the value of a record at a dotted path (host.cpu_model), as a
// group is named: "(none)" where it has none.
std::string group_value(const nlohmann::json& record, const std::string& field);

// Returns a record's file as a column is headed: its name without the
// directory, cleaned.
std::string record_name(const std::string& file);

// Returns the per-core rate a run sustained: the record's own, or, in a
// record made before it kept one, the per-member rate where every member had
// a core of its own (the team no larger than the cores, nor than its CPU
// affinity). Nothing otherwise: a per-member figure is never passed off as a
// per-core one.
std::optional<double> per_core_rate_of(const nlohmann::json& record);

// Returns how a record's benchmark was built, in brief: "GCC 12.2,
// libgomp", or "build not known".
std::string build_brief_of(const nlohmann::json& record);

// Returns a record's per-number per-core rates as one run of a side.
SideSamples samples_of(const nlohmann::json& record);

// Returns a record's time account in CPUs' worth; nothing without a
// measured account with a span.
std::optional<AccountCpus> account_cpus(const nlohmann::json& record);

// A cause from outside the team that took less than this many CPUs' worth
// of an account is no cause worth naming.
constexpr double kLeastCpusTaken = 0.05;

// Returns the cause from outside the team that took the most of an
// account's CPUs, at least kLeastCpusTaken; nothing where none did.
const TimePart* largest_outside_cause(const AccountCpus& cpus);


}  // namespace factorize
