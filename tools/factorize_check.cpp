// factorize_check: verifies a factorize_ZOVE run's output and explains its
// time. This file only reads the command line; the work is in the library,
// one file a command under commands/.
//
//     factorize_check verify [FILE] [--json] [--range FIRST..LAST]
//     factorize_check plan [TEAM ...] [--rate R] [--cpus N] [--smt-factor F] [--json] [--range FIRST..LAST]
//     factorize_ZOVE | factorize_check watch LOG [options]
//     factorize_check watch LOG [--force] [--interval S] [--record FILE] [--hostname] [--prometheus FILE]
//                           [--range FIRST..LAST] -- factorize_ZOVE
//     factorize_check compare RECORD|DIR... [--baseline N] [--include-invalid] [--group-by FIELD] [--fail-on WHAT]
//                             [--format text|markdown|csv|json|junit] [--width N]
//     factorize_check plot [RECORD...] [--out DIR] [--plan] [--rate R] [--cpus N]
//     factorize_check report RECORD|DIR... --out FILE.html [--force] [--include-invalid] [--no-pictures]
//     factorize_check fleet RECORD|DIR... [--group-by FIELD] [--tolerance PCT] [--include-invalid]
//                           [--format text|markdown|csv|json|prometheus|junit] [--out DIR] [--drain] [--resume] [--apply]
//                           [--max-drain N]
//     factorize_check detection RECORD [--nodes N...] [--sigma PCT...] [--noise PCT] [--seed N] [--format text|markdown]
//     factorize_check screen [--seconds S] [--out FILE] [--hostname] [--force] [--prometheus FILE]
//     factorize_check --help | --version
#include <CLI/CLI.hpp>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

#include "commands/commands.hpp"
#include "run/interrupts.hpp"
#include "text/console.hpp"

using namespace factorize;

namespace {

// A subcommand and what runs it once the line is parsed and checked.
struct Command {
    // Owned by the top-level CLI::App that made it; after parsing it converts to true only when
    // this subcommand was given.
    CLI::App* app;
    // Captures its options by reference, so it may only be called while run()'s option structs are
    // alive; its value is the exit status.
    std::function<int()> run;
    // Makes temporary files: an interrupt unwinds it, so that they go.
    bool unwinds_on_interrupt = false;
};

// Adds --range to a command; the text is parsed after the line.
void add_range(CLI::App* command, std::string& range_text) {
    // verify, plan and watch all write the same string; that works because exactly one subcommand
    // is parsed from a line.
    command->add_option("--range", range_text,
                        "Numbers FIRST..LAST of a test build of the benchmark (default: the real range)");
}

// Each add_* registers a subcommand whose options write straight into the struct passed in;
// nothing is checked across options until the returned lambda runs.
Command add_verify(CLI::App& app, VerifyOptions& verify, std::string& range_text) {
    CLI::App* command = app.add_subcommand("verify", "Check a benchmark output, all of it");
    command->add_option("file", verify.file, "The output to check; standard input when absent or -");
    command->add_flag("--json", verify.json, "Print the result as one JSON object");
    add_range(command, range_text);
    // verify.range is not set here: run() copies the parsed --range into it after parsing and
    // before this lambda is called.
    return {command, [&verify] { return run_verify(verify); }};
}

Command add_plan(CLI::App& app, PlanOptions& plan, std::string& range_text) {
    CLI::App* command = app.add_subcommand("plan", "Predict a run's time for some team sizes");
    command->add_option("team", plan.teams, "Team sizes (default: 1, 2, 4, ... up to twice the CPUs)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{INT_MAX}));
    command->add_option("--rate", plan.rate, "Remainder tests per second on one core, instead of timing it")
        ->check(CLI::PositiveNumber);
    command->add_option("--cpus", plan.cpus,
                        "Cores of one thread each to predict for (default: this machine's topology, or hwloc's)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
    command->add_option("--smt-factor", plan.smt_factor,
                        "What a core divides with two busy hardware threads, against one (default: measured "
                        "where this machine has SMT, else 1)")
        ->check(CLI::Range(0.1, 4.0));
    command->add_flag("--json", plan.json, "Print the plan as one JSON object");
    add_range(command, range_text);
    return {command, [&plan] { return run_plan(plan); }};
}

Command add_watch(CLI::App& app, WatchOptions& watch, std::string& range_text) {
    CLI::App* command =
        app.add_subcommand("watch", "Log a running benchmark's output, show its progress, verify it at the end");
    // Left out, parsing throws a ParseError, which run() reports before ending with kExitUsage.
    command->add_option("log", watch.log, "The file that receives every byte of the output")->required();
    command->add_option("command", watch.command,
                        "After --: the benchmark to start under a pseudo-terminal (default: read standard input)");
    command->add_flag("--force", watch.force, "Overwrite the log and the record if they exist");
    command->add_option("--interval", watch.interval, "Seconds between progress lines when standard error is not a terminal")
        ->check(CLI::Range(0.01, 86400.0));
    command->add_option("--record", watch.record, "Where the run's JSON record goes (default: LOG's name with .json)");
    command->add_flag("--hostname", watch.hostname, "Put the host name in the record (left out by default)");
    command->add_option("--prometheus", watch.prometheus,
                        "Also write the run's figures for node_exporter's textfile collector (FILE.prom, replaced)");
    add_range(command, range_text);
    return {command, [&watch] { return run_watch(watch); }};
}

Command add_compare(CLI::App& app, CompareOptions& compare) {
    CLI::App* command = app.add_subcommand("compare", "Show run records side by side, and what their differences mean");
    command->add_option("records", compare.files,
                        "Run records (JSON) made by watch or verify --json, or directories of them")
        ->required();
    // Counted from 1, so PositiveNumber refuses 0 as well as negatives.
    command->add_option("--baseline", compare.baseline, "The record (1 for the first) the others are set against")
        ->check(CLI::PositiveNumber);
    command->add_flag("--include-invalid", compare.include_invalid, "Show invalid and incomplete runs too");
    command->add_option("--format", compare.format,
                        "text (default), markdown, csv, json or junit (JUnit XML for CI, a failure per --fail-on)")
        ->check(CLI::IsMember(compare_formats()));
    command->add_option("--width", compare.width, "Columns for text (default: the terminal's, or $COLUMNS, or 100)")
        ->check(CLI::Range(size_t{40}, size_t{10000}));
    command->add_option("--group-by", compare.group_by,
                        "A record field (host.cpu_model, build.compiler_version_text, build.openmp_library, "
                        "result.team): one column per value");
    command->add_option("--fail-on", compare.fail_on,
                        "Exit 1 when a record's headline verdict against the baseline is slower, faster or "
                        "either (change), judged on its interval")
        ->check(CLI::IsMember({"slower", "faster", "change"}));
    return {command, [&compare] { return run_compare(compare); }};
}

Command add_fleet(CLI::App& app, FleetOptions& fleet) {
    CLI::App* command = app.add_subcommand(
        "fleet", "Set each node's runs against its peers: which nodes divide slower, by how much, and why");
    command->add_option("records", fleet.files, "Run records (JSON), or directories of them (a results directory)")
        ->required();
    command->add_option("--group-by", fleet.group_by, "The record field whose nodes are peers (default: host.cpu_model)");
    command->add_option("--tolerance", fleet.tolerance_percent,
                        "Percent below the group's median from which a node is flagged (default: 5)")
        ->check(CLI::Range(0.1, 50.0));
    command->add_flag("--include-invalid", fleet.include_invalid, "Take invalid and incomplete runs too");
    command->add_option("--format", fleet.format,
                        "text (default), markdown, csv, json, prometheus (the text exposition format) or junit (JUnit "
                        "XML for CI, a failure per flagged node)")
        ->check(CLI::IsMember(fleet_formats()));
    command->add_option("--out", fleet.out, "Also draw the fleet as DIR/fleet.svg and .png (needs Python's matplotlib)");
    // A CLI11 validator: it returns an empty string to accept and an error message to refuse;
    // --since, --from and --to share it.
    const CLI::Validator date(
        [](std::string& text) -> std::string {
            // Only the exact shape of ten characters with dashes at positions 4 and 7 goes on to
            // the calendar check.
            bool ok = text.size() == 10 && text[4] == '-' && text[7] == '-';
            // Every other position must be a digit, which also means std::stoi below only ever
            // sees digits and cannot throw.
            for (size_t i = 0; ok && i < text.size(); ++i) ok = i == 4 || i == 7 || (text[i] >= '0' && text[i] <= '9');
            // A day the calendar has: a 13th month or a 30th of February
            // would match no record and say nothing of the mistake.
            if (ok) {
                const int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(5, 2)),
                          day = std::stoi(text.substr(8, 2));
                // Gregorian rule: divisible by 4 and not by 100, or divisible by 400; a year
                // ending in 00 that is not a multiple of 400 gets a 28-day February.
                const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
                const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
                // The month checks come first, so days is never indexed outside 0..11; month 13
                // fails at month <= 12 and the lookup is skipped.
                ok = month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1];
            }
            return ok ? "" : "not a date YYYY-MM-DD: " + text;
        },
        "YYYY-MM-DD");
    command->add_option("--since", fleet.since,
                        "Set each node's latest runs against its runs of this date (YYYY-MM-DD), or the last before it "
                        "(default: its first date)")
        ->check(date);
    command->add_option("--from", fleet.window.from, "Take only records that ended on this date (YYYY-MM-DD, UTC) or later")
        ->check(date);
    command->add_option("--to", fleet.window.to, "Take only records that ended on this date (YYYY-MM-DD, UTC) or earlier")
        ->check(date);
    command->add_option("--node", fleet.node,
                        "Show this node's history alone: each date's divider with its 95 % interval, against its first "
                        "date (or --since); --out draws it as DIR/node-history.svg and .png");
    command->add_option("--store", fleet.store,
                        "Keep the records' views in this SQLite file (default: .factorize_check-views.sqlite in the "
                        "first directory named, or on local disk where that directory cannot hold it)");
    command->add_flag("--no-store", fleet.no_store, "Read every record, and keep no store of views");
    command->add_flag("--drain", fleet.drain,
                      "Print scontrol's drain of each flagged node, under a reason of this tool's (instead of the "
                      "table); never a node down, drained, draining or reserved");
    command->add_flag("--resume", fleet.resume,
                      "Print scontrol's resume of each node drained under this tool's reason that is now in line");
    command->add_flag("--apply", fleet.apply, "Run the drains and resumes rather than print them");
    command->add_option("--max-drain", fleet.max_drain,
                        "The most nodes --drain --apply drains in one call (default: 10); beyond it, it drains none "
                        "and exits 3");
    // Options that contradict each other are refused here, after parsing and before run_fleet
    // starts; the trailing true marks fleet as a command that unwinds on interrupt.
    return {command,
            [&fleet] {
                // --apply alone would have nothing to apply, so it needs --drain or --resume
                // beside it.
                if (fleet.apply && !fleet.drain && !fleet.resume) {
                    console().say("fleet: --apply goes with --drain or --resume");
                    return kExitUsage;
                }
                // An empty store string means --store was not given, so only an explicit path
                // together with --no-store is refused.
                if (fleet.no_store && !fleet.store.empty()) {
                    console().say("fleet: --store and --no-store ask for opposite things");
                    return kExitUsage;
                }
                return run_fleet(fleet);
            },
            true};
}

Command add_screen(CLI::App& app, ScreenOptions& screen) {
    CLI::App* command = app.add_subcommand(
        "screen", "Screen this node in about a minute: every core's division at once (not a run of the benchmark)");
    command->add_option("--seconds", screen.seconds, "How long every core divides (default: 60)")
        ->check(CLI::Range(0.2, 3600.0));
    command->add_option("--out", screen.out, "Where the screen's JSON record goes (default: none)");
    command->add_flag("--hostname", screen.hostname, "Put the host's and node's names in the record (left out by default)");
    command->add_flag("--force", screen.force, "Replace the record if it exists");
    command->add_option("--prometheus", screen.prometheus,
                        "Also write the screen's figures for node_exporter's textfile collector (FILE.prom, replaced)");
    return {command, [&screen] { return run_screen(screen); }};
}

Command add_detection(CLI::App& app, DetectionOptions& detection) {
    CLI::App* command = app.add_subcommand(
        "detection", "Measure how well fleet finds slow nodes and leaves healthy ones alone, on fleets made from a record");
    command->add_option("record", detection.record, "A real record (a whole run or a screen) every node is made from")
        ->required();
    command->add_option("--nodes", detection.nodes, "The fleets' sizes (default: 1000 10000)")
        ->check(CLI::Range(size_t{10}, size_t{1000000}));
    command->add_option("--sigma", detection.sigmas, "The healthy nodes' natural spreads, per cent (default: 0.5 1 2 3 5)")
        ->check(CLI::Range(0.0, 20.0));
    command->add_option("--noise", detection.noise, "Each per-number rate's noise within a run, per cent (default: 2)")
        ->check(CLI::Range(0.0, 20.0));
    command->add_option("--seed", detection.seed, "The made fleets' seed (default: 1)");
    command->add_option("--format", detection.format, "text (default) or markdown")
        ->check(CLI::IsMember({"text", "markdown"}));
    return {command, [&detection] { return run_detection(detection); }};
}

Command add_plot(CLI::App& app, PlotOptions& plot) {
    CLI::App* command = app.add_subcommand("plot", "Draw run records as SVG and PNG pictures (needs Python's matplotlib)");
    command->add_option("records", plot.records, "Records (JSON) made by watch, verify --json or screen, or directories of them");
    command->add_option("--out", plot.out, "The directory that receives the pictures (default: .)");
    command->add_flag("--plan", plot.plan, "Also draw the plan of the records' range and machine");
    command->add_option("--rate", plot.rate, "The plan's remainder tests per second per core (default: the records', else timed)")
        ->check(CLI::PositiveNumber);
    command->add_option("--cpus", plot.cpus, "The plan's cores (default: the records' machine, else this one)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{4096}));
    return {command, [&plot] {
                // With neither records nor --plan there is nothing to draw; every other option of
                // plot is left unchecked here.
                if (plot.records.empty() && !plot.plan) {
                    console().say("plot: name a record, or ask for --plan");
                    return kExitUsage;
                }
                return run_plot(plot);
            },
            true};
}

Command add_report(CLI::App& app, ReportOptions& report) {
    CLI::App* command =
        app.add_subcommand("report", "Write one self-contained HTML page of runs: verdicts, results, pictures");
    command->add_option("records", report.records, "Run records (JSON), or directories of them")->required();
    command->add_option("--out", report.out, "The page to write (FILE.html)")->required();
    command->add_flag("--force", report.force, "Replace the page if it exists");
    command->add_flag("--include-invalid", report.include_invalid, "Show invalid and incomplete runs too");
    // The {false} default means giving --no-pictures sets report.pictures to false; without it,
    // pictures keeps the value ReportOptions starts with.
    command->add_flag("--no-pictures{false}", report.pictures,
                      "Leave the pictures out (no matplotlib needed); else a picture that cannot be made exits 2");
    // report writes files of its own, so it too is marked to unwind on interrupt.
    return {command, [&report] { return run_report(report); }, true};
}

// Registers every subcommand, parses the line, applies --range, then runs the one subcommand given
// and returns its status; the option structs live in this frame so the lambdas' references stay
// valid while they run.
int run(int argc, char** argv) {
    CLI::App app{"Verifies a factorize_ZOVE run's output, explains its time, records, compares and draws runs.",
                 "factorize_check"};
    app.footer("Every command in full: docs/reference.md (installed: share/doc/factorize_ZOVE/reference.md).");
    // Exactly one subcommand: none, or two, makes parse throw a ParseError.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("factorize_check ") + FACTORIZE_VERSION,
                         "Print the version of this program and its package");
    // Stays empty unless --range was given; range then keeps kBenchmarkRange.
    std::string range_text;
    Range range = kBenchmarkRange;
    VerifyOptions verify;
    PlanOptions plan;
    WatchOptions watch;
    CompareOptions compare;
    PlotOptions plot;
    ReportOptions report;
    FleetOptions fleet;
    ScreenOptions screen;
    DetectionOptions detection;
    // All subcommands must be registered before parse; this array's order is also the order the
    // loop below searches.
    const Command commands[] = {add_verify(app, verify, range_text), add_plan(app, plan, range_text),
                                add_watch(app, watch, range_text),   add_compare(app, compare),
                                add_plot(app, plot),                 add_report(app, report),
                                add_fleet(app, fleet),               add_screen(app, screen),
                                add_detection(app, detection)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // app.exit prints the help and returns the exit code CLI11 gives a help request.
        return app.exit(CLI::CallForHelp());
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Any other parse failure, such as a missing required argument or a value a check refused,
        // is reported here with kExitUsage.
        fprintf(stderr, "factorize_check: %s\nRun with --help for usage.\n", e.what());
        return kExitUsage;
    }
    if (!range_text.empty()) {
        // parse_range returns an empty string on success and writes the bounds into range; any
        // message is reported under --range.
        const std::string error = parse_range(range_text, range);
        if (!error.empty()) {
            console().say("--range: " + error);
            return kExitUsage;
        }
    }
    // Only these three commands take --range; the others never read a range from the line.
    verify.range = plan.range = watch.range = range;
    for (const Command& command : commands) {
        // Skips every command not named on the line; the first one given is the only one run.
        if (!*command.app) continue;
        // Set up only for fleet, plot and report, right before they start, so their temporary
        // files go when an interrupt unwinds them.
        if (command.unwinds_on_interrupt) catch_interrupts();
        return command.run();
    }
    return kExitUsage;  // require_subcommand(1) lets no line through without one
}

}  // namespace

// Runs the command, then makes sure that what it reported reached its
// reader: a report lost on a full device or a closed pipe is an I/O error.
// After an interrupt, once the command has unwound and removed what it made,
// the process ends by that signal.
int main(int argc, char** argv) {
    // A file-size limit must show as a failed write, said and cleaned up,
    // not end the process with a half file behind it.
    signal(SIGXFSZ, SIG_IGN);
    // Holds kExitUsage until run returns, so a thrown Interrupted leaves a usage status behind if
    // the process does not end by its signal.
    int status = kExitUsage;
    try {
        status = run(argc, argv);
    } catch (const Interrupted& stop) {
        std::cout.flush();
        fflush(stdout);
        end_by_signal(stop.signal);
    }
    std::cout.flush();
    // A command may also return normally after an interrupt was noted; the process still ends by
    // that signal rather than with status.
    if (const int sig = interrupt_signal()) {
        fflush(stdout);
        end_by_signal(sig);
    }
    // A write failure on standard output, whether from fflush, the stream's error flag or
    // std::cout's state, replaces the command's status; the message uses errno as left by the
    // failing write.
    if (fflush(stdout) != 0 || ferror(stdout) || !std::cout)
        fprintf(stderr, "factorize_check: cannot write standard output: %s\n", strerror(errno));
    else if (!console().lost() && !ferror(stderr))
        return status;
    else if (console().lost())
        fprintf(stderr, "factorize_check: cannot write %s\n", console().lost_what().c_str());
    // Reached on a standard output failure, a lost console report, or an error on stderr alone,
    // which prints no message since stderr itself failed.
    return kExitUsage;
}
