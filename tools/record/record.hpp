// A run's record: one JSON document that says what the run gave, how the
// binary was built, what the machine was and did, and what the figure means
// in the processor's own units. `watch` writes it at the end of a guided
// run; `verify --json` gives the same document for a plain log, without what
// only `watch` can know (build, host, clock, pre-flight, timeline).
//
// Every section is made here, from the facts the commands gathered, and
// nowhere else: a field of the record has one author.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/build_info.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "model/range.hpp"
#include "model/sharing.hpp"
#include "account/causes.hpp"
#include "account/time_account.hpp"
#include "run/timeline.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// The version of the record's layout; compare refuses any other.
constexpr int kRecordSchemaVersion = 1;

// The host section: the machine, and what the run got of it.
struct RunHost {
    Host host;
    std::vector<int> cpu_affinity;             // of the command; empty when not known
    std::optional<double> load_1min_start, load_1min_end;
    std::string start_utc, end_utc;
};

// What the hypervisor took of the team's CPUs (the steal column of
// /proc/stat): over the whole run, and each second along it.
struct Steal {
    std::optional<double> whole_run;
    std::vector<double> sample_ms, share;
};

// What only a guided run (watch) knows besides the output.
struct GuidedRun {
    std::vector<std::string> argv;              // the command; empty when reading standard input
    bool started = false;                       // the command ran as a child of watch
    int wait_status = 0;                        // the child's, when started
    std::optional<std::string> openmp_loaded;   // the runtime the child mapped
    std::optional<BuildMatch> build;            // matched by the binary's hash
    RunHost host;
    ClockMoments clock;                         // timed before, along and after the run
    std::vector<Finding> findings;              // the pre-flight's
    const Timeline* timeline = nullptr;
    Sharing sharing;                            // the cores the team had, and the cost model's blocks
    std::string smt_source;                     // how the SMT factor is known
    std::string how_known;                      // how the sharing is known, for the record
    Steal steal;
    const AccountInput* account_input = nullptr;  // the kernel's counters along the run
    const TimeAccount* account = nullptr;         // where the time went, from them
};

// What a record is made from.
struct RunFacts {
    std::string made_by;            // "factorize_check watch" or "factorize_check verify"
    std::string log;                // the output's name
    Range range;
    const VerifyResult* result = nullptr;
    int interrupted_by = 0;         // SIGINT or SIGTERM, or 0
    bool benchmark_failed = false;  // the command exited non-zero or was killed
    std::optional<GuidedRun> guided;
};

// Returns "valid", "invalid", "incomplete" or "interrupted": interrupted
// first, then incomplete; a complete, valid output of a benchmark that then
// failed is invalid.
std::string record_status(const VerifyResult& result, bool interrupted, bool benchmark_failed);

// Returns the per-core division rate a run sustained by the wall clock: the
// model's run at one remainder test a second per core, over the elapsed
// time. Where every member had a core of its own it is the slowest member's
// tests over the elapsed time. Nothing when the run is not timed. It
// assumes the team owned its CPUs; the time account's divider rate does not.
std::optional<double> per_core_sustained_rate(const VerifyResult& result, const Dividers& dividers);

// Says whether the divider's figure of a run comes from CPU time: a timed
// run with a measured time account that gave a rate.
bool divider_from_cpu_time(const VerifyResult& result, const TimeAccount* account);

// Returns the divider's figure of a run: the time account's, from CPU time,
// where divider_from_cpu_time, else the wall clock's.
std::optional<double> divider_rate(const VerifyResult& result, const Dividers& dividers, const TimeAccount* account);

// Returns the record's time_account section.
nlohmann::json time_account_json(const TimeAccount& account, const AccountInput& input);

// Returns a time account's parts as the record keeps them, one field a part
// (its waiting null where it was not measured) and their total.
nlohmann::json parts_json(const TimeParts& parts, bool waiting_measured);

// Returns the record's field of a part of the account: "throttled_seconds".
// The part must be one of kTimeParts.
const char* part_field(const TimePart& part);

// A guided run's figures, each worked out once from its facts: what its
// record writes and what watch's summary says beside the record's view.
struct RunFigures {
    std::optional<double> wall_clock;       // the per-core rate by the wall clock (per_core_sustained_rate)
    bool from_cpu_time = false;             // the divider's figure is the time account's
    std::optional<double> divider;          // the divider's figure for the whole run (divider_rate)
    std::optional<double> per_cpu_second;   // the wall clock's figure per second of CPU the hypervisor left
    std::optional<double> undisturbed;      // the 90th percentile of the per-number rates
    std::optional<DividerFloor> floor;      // the vendor's published divider
    ClockVerdict clock;                     // the clock around and along the run, with the divider's cycles
    std::optional<Cycles> undisturbed_cycles;
};

// Works out a guided run's figures.
RunFigures run_figures(const VerifyResult& result, const GuidedRun& run);

// Returns the whole record of a run; a guided run's figures are worked out
// from its facts unless given.
nlohmann::json make_record(const RunFacts& facts, const RunFigures* figures = nullptr);

// Returns a record as text: one top-level field a line, each value compact,
// so that a whole run's record stays small and diffs line by line.
std::string record_text(const nlohmann::json& record);

// Returns where watch writes the record of LOG by default: LOG with its
// extension replaced by .json, or .json added when it has none.
std::string default_record_path(const std::string& log);

// The sections that plan's JSON and a screen's record share with a run's.
nlohmann::json host_json(const RunHost& run);
nlohmann::json clock_json(const ClockMoments& moments, std::optional<double> kernel_mhz, std::optional<double> rate,
                          const std::optional<DividerFloor>& floor = std::nullopt);
// The same from a verdict already made of the moments.
nlohmann::json clock_json(const ClockMoments& moments, const ClockVerdict& verdict);
nlohmann::json preflight_json(const std::vector<Finding>& findings);

// Returns the machine and settings a plan was made under, as plan.json
// keeps them, named as a record's host section names them: the processor,
// the logical CPUs, the OMP_* variables, the date now.
nlohmann::json context_json(const Host& host);

// Writes the record whole at record_path, or, when that fails, somewhere it
// can be found. Returns false when the record is not where it was meant to
// go.
bool write_record(const std::string& record_path, const nlohmann::json& record, bool replace);

}  // namespace factorize
