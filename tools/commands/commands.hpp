// factorize_check's commands, apart from the parsing of its command line:
// each takes its options and returns the process's exit status
// (commands/exit_status.hpp). One file a command, each named after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/exit_status.hpp"
#include "model/range.hpp"
#include "record/fields.hpp"
#include "store/view_store.hpp"

namespace factorize {

struct VerifyOptions {
    std::string file = "-";  // "-" for standard input
    bool json = false;
    Range range = kBenchmarkRange;
};

struct PlanOptions {
    std::vector<uint64_t> teams;     // empty for the default list
    std::optional<double> rate;      // remainder tests/s per core; timed when absent
    std::optional<uint64_t> cpus;    // cores of one thread each; the topology's when absent
    std::optional<double> smt_factor;  // measured where this machine has SMT when absent
    bool json = false;
    Range range = kBenchmarkRange;
};

struct WatchOptions {
    std::string log;                   // where every byte of the output goes
    bool force = false;                // overwrite an existing log and record
    double interval = 10;              // seconds between plain progress lines
    std::vector<std::string> command;  // run under a pseudo-terminal; else read standard input
    std::string record;                // the run's record; "" for LOG's name with .json
    std::string prometheus;            // the run's figures for node_exporter's textfile collector; "" for none
    bool hostname = false;             // put the host name in the record
    Range range = kBenchmarkRange;
};

struct CompareOptions {
    std::vector<std::string> files;
    size_t baseline = 1;          // 1-based: the column the others are compared with
    bool include_invalid = false; // show invalid and incomplete runs too
    std::string format = "text";  // text, markdown, csv, json or junit
    size_t width = 0;             // text's width; 0 for the terminal's
    std::string group_by;         // a record field (host.cpu_model); "" for a column per record
    std::string fail_on;          // slower, faster or change: exit 1 when a headline verdict is that; "" never
};

struct FleetOptions {
    std::vector<std::string> files;        // records, or directories of them
    std::string group_by = kPeersField;  // the peers a node is set against
    double tolerance_percent = 5;          // a node's difference from its group that is flagged
    bool include_invalid = false;
    std::string format = "text";           // text, markdown, csv, json, prometheus or junit
    std::string out;                       // a directory for fleet.svg and .png; "" for no picture
    std::string since;                     // YYYY-MM-DD: each node's history set against it; "" for its first
    bool drain = false;                    // print scontrol's drains of the flagged nodes
    bool resume = false;                   // print scontrol's resumes of our drained nodes now in line
    bool apply = false;                    // run them rather than print them
    size_t max_drain = 10;                 // the most nodes one --drain --apply drains; beyond it, none
    DateWindow window;                     // only records that ended within these dates
    std::string node;                      // one node's history alone; "" for the fleet
    std::string store;                     // the store of views; "" for its default place
    bool no_store = false;                 // read every record, keep no store
};

struct DetectionOptions {
    std::string record;                                   // the real record every node is made from
    std::vector<size_t> nodes = {1000, 10000};            // the fleets' sizes
    std::vector<double> sigmas = {0.5, 1, 2, 3, 5};       // the healthy nodes' natural spreads, per cent
    double noise = 2;                                     // each per-number rate's noise, per cent
    uint64_t seed = 1;
    std::string format = "text";                          // text or markdown
};

struct ScreenOptions {
    double seconds = 60;    // the window every core divides in
    std::string out;        // the screen's record; "" for none
    bool hostname = false;  // put the node's name in the record
    bool force = false;     // replace an existing record
    std::string prometheus; // the screen's figures for node_exporter's textfile collector; "" for none
};

struct PlotOptions {
    std::vector<std::string> records;
    std::string out = ".";           // where the pictures go
    bool plan = false;               // also draw the plan of the records' machine
    std::optional<double> rate;      // the plan's per-core rate; else the records'
    std::optional<uint64_t> cpus;    // the plan's CPUs; else the records'
};

struct ReportOptions {
    std::vector<std::string> records;  // files and directories
    std::string out;                   // the page
    bool force = false;                // replace an existing page
    bool include_invalid = false;
    bool pictures = true;              // draw them; a picture asked for and not made fails the command
};

int run_verify(const VerifyOptions& options);   // verify_command.cpp
int run_plan(const PlanOptions& options);       // plan_command.cpp
int run_watch(const WatchOptions& options);     // watch_command.cpp
int run_compare(const CompareOptions& options); // compare_command.cpp
int run_fleet(const FleetOptions& options);     // fleet_command.cpp

// Returns the forms compare's and fleet's tables are written in, text first.
std::vector<std::string> compare_formats();  // compare_command.cpp
std::vector<std::string> fleet_formats();    // fleet_command.cpp
int run_screen(const ScreenOptions& options);   // screen_command.cpp
int run_detection(const DetectionOptions& options);  // detection_command.cpp
int run_plot(const PlotOptions& options);       // plot_command.cpp
int run_report(const ReportOptions& options);   // report_command.cpp

}  // namespace factorize
