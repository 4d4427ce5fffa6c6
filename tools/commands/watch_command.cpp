// `factorize_check watch LOG`: passes a running benchmark's output through
// to a log, byte for byte and at once, while verifying it and showing
// progress; at the end, the verdict, the record and its pictures.
//
// An hour of division is worth protecting, so: every byte read stays in
// memory until it is in the log (a full disk or a file-size limit costs
// nothing but a message and a fallback file); a hang-up of watch's own
// terminal only stops the display; SIGINT and SIGTERM stop the benchmark and
// keep the log whole; signals wake the loop at once (run/signals.hpp).
//
// A watch goes through five steps: claim the log (and make sure the record
// can be written), learn the machine and say the pre-flight, follow the run
// (run/follow.hpp, with the kernel's counters read along it), say how it
// ended and where the time went, write the record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "host/build_info.hpp"
#include "host/calibrate.hpp"
#include "host/topology.hpp"
#include "host/clock.hpp"
#include "host/preflight.hpp"
#include "host/probe.hpp"
#include "model/cost.hpp"
#include "model/sharing.hpp"
#include "watch/guided_run.hpp"
#include "present/plot.hpp"
#include "present/prometheus.hpp"
#include "record/record.hpp"
#include "account/time_account.hpp"
#include "run/files.hpp"
#include "run/follow.hpp"
#include "run/output_keeper.hpp"
#include "run/process.hpp"
#include "run/pty.hpp"
#include "run/signals.hpp"
#include "run/timeline.hpp"
#include "text/console.hpp"
#include "text/format.hpp"
#include "verify/summary.hpp"
#include "verify/verifier.hpp"

namespace factorize {
namespace {

std::string signal_name(int sig) {
    const char* description = strsignal(sig);
    return std::to_string(sig) + (description ? std::string(" (") + description + ")" : "");
}

// The log, open and empty, and where the record will go ("" for nowhere).
struct Claim {
    std::optional<OutputKeeper> log;
    std::string record_path;
};

// Creates the log, and checks now, not after an hour of division, that the
// record can be written. Returns "" or why the watch cannot start; then no
// file of this watch is left behind.
std::string claim_files(const WatchOptions& options, Claim& claim) {
    const int log_fd =
        open(options.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (options.force ? O_TRUNC : O_EXCL), 0644);
    if (log_fd < 0) {
        if (errno == EEXIST) return options.log + " exists already; name a new log, or pass --force to overwrite it";
        return "cannot create " + options.log + ": " + strerror(errno);
    }
    claim.log.emplace(log_fd, options.log);
    struct stat log_stat;
    const bool log_is_file = fstat(log_fd, &log_stat) == 0 && S_ISREG(log_stat.st_mode);
    claim.record_path = !options.record.empty() ? options.record : log_is_file ? default_record_path(options.log) : "";
    if (claim.record_path.empty()) {
        console().say("note: " + options.log + " is not a regular file; pass --record FILE for the run's record");
        return "";
    }
    std::string error = check_creatable(claim.record_path, options.force);
    if (error.empty()) return "";
    if (error == claim.record_path + " exists already")
        error += "; name another record with --record, or pass --force";
    claim.log.reset();
    if (!options.force) unlink(options.log.c_str());  // created by this watch, still empty
    return error;
}

// Learns the machine and the binary, and says the pre-flight.
BeforeRun learn_before(const WatchOptions& options) {
    BeforeRun before;
    before.host.host = probe_host(options.hostname);
    before.host.start_utc = utc_now();
    const Topology& topology = before.host.host.topology;
    before.clock_cpus = clock_cpus(topology);
    if (!options.command.empty())
        before.build = match_build(resolve_command(options.command[0]), default_build_info_dirs());
    PreflightFacts facts = preflight_facts(before.host.host);
    before.host.load_1min_start = load_average_1min();
    facts.build_checked = before.build.has_value();
    if (before.build) facts.build = before.build->info;
    before.findings = preflight(facts);
    console().err(preflight_text(before.findings));
    before.smt = smt_factor_for(topology, std::nullopt);
    before.dividers = dividers_of(topology, before.smt.value);
    before.clock = estimate_clock(before.clock_cpus);
    return before;
}

// How a run ended, beside the verifier's result.
struct Ending {
    const Followed& run;          // how the output was followed
    const Rescue& rescue;         // where bytes the log lacks went
    uint64_t received = 0;        // the bytes that arrived
    std::string figures;          // the summary's lines after verify's
    int child_status = 0;         // the benchmark's wait status
    bool child_failed = false;    // it exited non-zero or was killed, not by watch's relay
};

// Says how the run ended: the output's problems, the verdict or what went
// wrong, the benchmark's own failure, and where any bytes that the log lacks
// went. Sets the outcome's invalid and io_error.
void say_ending(const WatchOptions& options, const VerifyResult& result, const RangeCost& costs, const Ending& ending,
                Outcome& outcome) {
    const Followed& run = ending.run;
    const Rescue& rescue = ending.rescue;
    const int child_status = ending.child_status;
    console().err(messages_text(result, options.log));
    outcome.invalid = !result.valid();
    if (!result.complete) {
        const double done =
            costs.total() ? static_cast<double>(result.total_tests) / static_cast<double>(costs.total()) : 1;
        console().say("incomplete: " + std::to_string(result.numbers_done) + " of the " +
                      std::to_string(options.range.count()) + " factorization lines arrived (" +
                      percent(done, 1, false, false) + " of the remainder tests) in " + format_duration(run.elapsed));
    } else if (!result.valid()) {
        console().say(options.log + " is not a valid run: " + plural(result.problems.total, "problem", "problems"));
    } else {
        const std::string summary = verify_summary_text(result, options.range) + ending.figures;
        // Standard output holds the rescued bytes alone when it took them.
        if (rescue.place == "standard output")
            console().err(summary);
        else
            console().out(summary);
    }
    if (ending.child_failed) {
        if (WIFSIGNALED(child_status))
            console().say(options.command[0] + " was ended by signal " + signal_name(WTERMSIG(child_status)) + "; " +
                          options.log + " holds every line it printed");
        else
            console().say(options.command[0] + " exited with status " + std::to_string(WEXITSTATUS(child_status)));
        outcome.invalid = true;
    }
    if (!run.input_error.empty()) {
        console().say("cannot read the benchmark's output: " + run.input_error);
        outcome.io_error = true;
    }
    if (rescue.needed) {
        outcome.io_error = true;
        const std::string head = "cannot write " + options.log + (rescue.why.empty() ? "" : ": " + rescue.why) +
                                 "; it holds " + std::to_string(rescue.from) + " of the " + std::to_string(ending.received) +
                                 " bytes received";
        if (rescue.place.empty())
            console().say(head + ", and the other " + std::to_string(rescue.bytes) + " bytes could be saved nowhere");
        else if (rescue.place == "standard output")
            console().say(head + "; the other " + std::to_string(rescue.bytes) + " bytes went to standard output");
        else
            console().say(head + "; the other " + std::to_string(rescue.bytes) + " bytes are in " + rescue.place +
                          " (cat " + rescue.place + " >> " + options.log + " makes it whole)");
    }
}

// Returns the summary's lines after verify's, the record's own figures as
// every reader of it shows them: the divider's figure and its cycles, the
// whole run's per-core rate, the clock, the hypervisor's share, where the
// time went.
std::string figures_text(const VerifyResult& result, const BeforeRun& before, const ClockVerdict& clock,
                         const RecordView& view, const TimeAccount& account, const Steal& steal, bool started) {
    std::string text;
    const std::string timed_by = view.by_cpu_time ? "by the CPU time the members got" : "by the wall clock";
    if (view.divider_rate && !view.samples.empty())
        text = "divider:                   " + four_significant(*view.divider_rate) +
               " remainder tests/s per core, the " + kDividerWords + " " + timed_by + "\n";
    if (view.whole_run_rate)
        text += "whole run's per-core rate: " + four_significant(*view.whole_run_rate) + " remainder tests/s per core (" +
                timed_by + ", " + plural(static_cast<uint64_t>(result.team), "member", "members") + " on " +
                before.dividers.text() + ", SMT factor " + fixed(before.dividers.smt_factor, 2) + ")\n";
    // The cycles of the divider's figure, as the record's every reader
    // shows them.
    ClockVerdict shown = clock;
    shown.cycles = view.divider_cycles;
    text += clock_text(shown);
    if (steal.whole_run)
        text += "hypervisor's share:        " + percent(*steal.whole_run) +
                " of the team's CPU time went to other guests (steal)\n";
    if (result.timed()) {
        if (account.measured)
            text += "where the time went:       " + where_time_went(account) + "\n";
        else if (started)
            text += "where the time went:       not measured: " + account.why_not + "\n";
    }
    return text;
}

}  // namespace

int run_watch(const WatchOptions& options) {
    Claim claim;
    std::string error = claim_files(options, claim);
    if (!error.empty()) {
        console().say(error);
        return kExitUsage;
    }
    OutputKeeper& log = *claim.log;
    // Before anything has run, a failure leaves no empty log behind.
    auto abandon = [&](const std::string& why) {
        console().say(why);
        unlink(options.log.c_str());
        return kExitUsage;
    };
    RunSignals signals;
    error = signals.install();
    if (!error.empty()) return abandon(error);
    BeforeRun before = learn_before(options);

    PtyChild child;
    int input = 0;
    if (!options.command.empty()) {
        error = start_under_pty(options.command, child);
        if (!error.empty()) return abandon(error);
        input = child.master.get();
        before.host.cpu_affinity = cpu_affinity(child.pid);
    }

    const RangeCost costs(options.range);
    Verifier verifier(options.range);
    verifier.keep_accepted();
    Timeline timeline;
    AlongTheRun along(before);
    const Followed run = follow(options.interval, signals, input, child.pid, log, verifier, timeline, costs,
                                before.dividers, along.hooks(child.pid, costs, timeline));
    along.finish();
    Outcome outcome;
    outcome.interrupted_by = run.interrupted_by;

    int child_status = 0;
    if (child.pid > 0) {
        if (outcome.interrupted_by != 0) kill(child.pid, outcome.interrupted_by);
        child.master.reset();
        child_status = wait_or_kill(child.pid);
    }
    along.time_clock_after();
    before.host.load_1min_end = load_average_1min();
    before.host.end_utc = utc_now();

    const Rescue rescue = log.finish();
    const VerifyResult& result = verifier.result();
    const AccountInput account_input = along.account_input(result, timeline);
    const TimeAccount account = account_time(account_input);
    // The benchmark's own failure: a child that exited non-zero or was
    // killed, other than by the signal watch passed on.
    const bool child_failed = child.pid > 0 && child_status != 0 && outcome.interrupted_by == 0;
    GuidedFacts facts;
    facts.log = options.log;
    facts.range = options.range;
    facts.command = options.command;
    facts.before = &before;
    facts.along = &along;
    facts.timeline = &timeline;
    facts.costs = &costs;
    facts.account_input = &account_input;
    facts.account = &account;
    facts.started = child.pid > 0;
    facts.child_status = child_status;
    facts.interrupted_by = outcome.interrupted_by;
    facts.benchmark_failed = !result.valid() || child_failed;
    // Each figure once: the record writes them, the summary says them.
    const RunFacts run_facts = run_facts_of(result, facts);
    const RunFigures figures = run_figures(result, *run_facts.guided);
    const nlohmann::json record = make_record(run_facts, &figures);
    const RecordView view = view_of(claim.record_path.empty() ? options.log : claim.record_path, record);
    say_ending(options, result, costs,
               {run, rescue, log.data().size(),
                figures_text(result, before, figures.clock, view, account, along.steal, child.pid > 0), child_status,
                child_failed},
               outcome);

    if (!claim.record_path.empty()) {
        if (write_record(claim.record_path, record, options.force))
            draw_written_record(claim.record_path, record);
        else
            outcome.io_error = true;
    }
    if (!options.prometheus.empty()) {
        const std::string exposition = node_exposition(view);
        if (!write_textfile(options.prometheus, exposition)) outcome.io_error = true;
    }
    if (outcome.interrupted_by != 0)
        console().say(std::string(outcome.interrupted_by == SIGTERM ? "terminated" : "interrupted") + "; " +
                      (rescue.needed ? "the output" : options.log) + " holds every byte received (" +
                      std::to_string(log.data().size()) + " bytes)");
    return exit_status(outcome);
}

}  // namespace factorize
