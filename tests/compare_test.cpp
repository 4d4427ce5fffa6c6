// factorize_check compare on fixture and made records: the side-by-side
// table in each form, each change with its interval and verdict, groups of
// records from directories, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "model/bootstrap.hpp"
#include "present/plot.hpp"
#include "record/record_file.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

const std::string kRecords = std::string(FIXTURES_DIR) + "/records/";

ProcessResult compare(std::vector<std::string> args) {
    std::vector<std::string> argv = {CHECK_PROGRAM, "compare"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Returns the line of text that starts with prefix, or "".
std::string line_starting(const std::string& text, const std::string& prefix) {
    for (const std::string& line : split_lines(text))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

TEST(Compare, ShowsEqualAttributesOnceAndMarksDifferences) {
    ProcessResult result =
        compare({kRecords + "gcc_team2.json", kRecords + "gcc_team4.json", "--width", "120"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string& out = result.out;
    // Equal everywhere: no mark, the value once.
    std::string compiler = line_starting(out, "  compiler ");
    ASSERT_NE(compiler, "") << out;
    EXPECT_EQ(compiler.find("g++ (Debian 12.2.0-14+deb12u1) 12.2.0"),
              compiler.rfind("g++ (Debian 12.2.0-14+deb12u1) 12.2.0"));
    // Different: marked, one cell per record, relative to the baseline.
    std::string team = line_starting(out, "* team ");
    EXPECT_NE(team.find("2"), std::string::npos) << out;
    EXPECT_NE(team.find("4"), std::string::npos);
    std::string elapsed = line_starting(out, "* elapsed time ");
    EXPECT_NE(elapsed.find("2602.81 s"), std::string::npos) << out;
    EXPECT_NE(elapsed.find("2690.15 s (+3.36 %)"), std::string::npos) << elapsed;
    for (const std::string& line : split_lines(out)) EXPECT_LE(line.size(), 120u) << line;
    // Records without per-number samples: the whole run's per-core figure,
    // with no interval and so no verdict.
    EXPECT_NE(out.find("gcc_team4.json against gcc_team2.json: whole run's per-core rate -0.45 %; no per-number samples"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("they differ in: OMP_* variables"), std::string::npos) << out;
    // What no record has is no row for people, but named once; programs
    // still get every row.
    EXPECT_EQ(line_starting(out, "  span, banner to last line"), "") << out;
    EXPECT_NE(out.find("Not in these records: "), std::string::npos) << out;
    EXPECT_NE(out.find("span, banner to last line"), std::string::npos) << out;
    const nlohmann::json table =
        nlohmann::json::parse(compare({kRecords + "gcc_team2.json", kRecords + "gcc_team4.json", "--format", "json"}).out);
    bool in_json = false;
    for (const auto& row : table["rows"]) in_json = in_json || row["attribute"] == "span, banner to last line";
    EXPECT_TRUE(in_json);
}

// A terminal narrower than the attributes' names still gives each record a
// column of its own, at least 12 characters and two spaces apart: once the
// width left for the records fell below zero, each cell ran straight into
// the next ("2602.81 s2690.15 s (+3.36 %)") and a line was as long as its
// cells put end to end.
TEST(Compare, ANarrowTerminalKeepsEachRecordsColumnApart) {
    struct Case {
        std::string context;
        std::vector<std::string> records;
        std::string width;
    };
    const std::vector<Case> cases = {
        {"two records in 40 columns, fewer than the names take", {"gcc_team2.json", "gcc_team4.json"}, "40"},
        {"three records in 60 columns", {"gcc_team2.json", "gcc_team4.json", "clang_team2.json"}, "60"},
        {"two records in 80 columns, room for both", {"gcc_team2.json", "gcc_team4.json"}, "80"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& record : c.records) args.push_back(kRecords + record);
        args.insert(args.end(), {"--width", c.width});
        const ProcessResult result = compare(args);
        ASSERT_EQ(result.exit_code, 0) << c.context << "\n" << result.err;
        const std::vector<std::string> lines = split_lines(result.out);
        // The records' names head their columns: where the first starts, the
        // names' column ends; each next starts at least 14 further on.
        const std::string& heading = lines.at(0);
        std::vector<size_t> starts;
        for (const std::string& record : c.records) {
            const size_t at = heading.find(record.substr(0, 12));
            ASSERT_NE(at, std::string::npos) << c.context << ": " << heading;
            starts.push_back(at);
        }
        for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i], starts[i - 1] + 14) << c.context << ": " << heading;
        const size_t table_width = std::max<size_t>(std::stoul(c.width), starts.back() + 12);
        const std::string elapsed = line_starting(result.out, "* elapsed time ");
        EXPECT_EQ(elapsed.find("s2"), std::string::npos) << c.context << ": " << elapsed;
        for (const std::string& line : lines) {
            if (line.empty()) break;  // the notes under the table are not its columns
            EXPECT_LE(line.size(), table_width) << c.context << ": " << line;
        }
    }
}

// Writes a record of the first 128 numbers whose per-number per-core rates
// are rate, with a slow stretch of slow numbers (a noisy neighbour) from
// the start; returns its path.
std::string made_record(const std::string& dir, const std::string& name, double rate, const std::string& compiler,
                        int team = 2, size_t slow = 0) {
    nlohmann::json samples = nlohmann::json::array(), ms = nlohmann::json::array();
    for (size_t i = 0; i < 120; ++i) {
        // A small steady wobble, the same in every run, and the stretch.
        const double wobble = 1 + 0.004 * static_cast<double>((i * 7) % 5) - 0.008;
        samples.push_back(rate * wobble * (i < slow ? 0.8 : 1.0));
        ms.push_back(300.0 * static_cast<double>(i + 1));
    }
    nlohmann::json record = {
        {"schema_version", 1}, {"made_by", "factorize_check watch"}, {"status", "valid"},
        {"result", {{"valid", true}, {"first_number", 1999999999}, {"last_number", 2000000126}, {"team", team},
                    {"rate", 4.0}}},
        {"build", {{"known", true}, {"compiler_version_text", compiler}}},
        {"host", {{"cpu_model", "a test machine"}, {"cores", 2}}},
        {"timeline", {{"per_core_rate", {{"sample_rate", samples}, {"sample_ms", ms}}}}}};
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    const std::string text = record.dump();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Returns the exact 95 % interval of the change that the block bootstrap
// gives for a run of n samples whose first `slow` are slower by `drop`,
// against a run whose every block has the same mean (the made records'
// wobble repeats every 5 numbers, the blocks' length). A resample is n / L
// blocks of L consecutive samples, each starting anywhere in 0..n-L alike;
// a block starting at s holds min(L, max(0, slow - s)) slow samples. The
// distribution of the slow samples drawn is the blocks' convolved, and the
// change is -drop times their share.
std::pair<double, double> exact_stretch_interval(size_t n, size_t slow, double drop) {
    const size_t length = factorize::block_length(n), starts = n - length + 1;
    std::vector<double> block(length + 1, 0.0);
    for (size_t start = 0; start < starts; ++start)
        block[std::min(length, slow > start ? slow - start : 0)] += 1.0 / static_cast<double>(starts);
    std::vector<double> drawn = {1.0};
    for (size_t b = 0; b < n / length; ++b) {
        std::vector<double> next(drawn.size() + length, 0.0);
        for (size_t i = 0; i < drawn.size(); ++i)
            for (size_t k = 0; k <= length; ++k) next[i + k] += drawn[i] * block[k];
        drawn.swap(next);
    }
    // The slow count below which q of the mass lies, as a change.
    auto change_at = [&](double q) {
        double mass = 0;
        for (size_t count = 0; count < drawn.size(); ++count)
            if ((mass += drawn[count]) >= q) return -drop * static_cast<double>(count) / static_cast<double>(n);
        return -drop;
    };
    return {change_at(0.975), change_at(0.025)};
}

// A change is an estimate with its 95 % interval and a verdict in words:
// faster or slower only when the interval lies beyond the 1 % tolerance.
TEST(Compare, GivesEachChangeWithItsIntervalAndAVerdict) {
    const std::string dir = make_temp_dir();
    const std::string base = made_record(dir, "base.json", 3.4e8, "GCC 12.2");
    const std::regex change_text(
        "other.json against base.json: divider \\(mean of the numbers' per-core rates\\) ([-+][0-9.]+) % \\[([-+][0-9.]+) % "
        "([-+][0-9.]+) %\\] \\(95 % interval, blocks of about 5 numbers; one run a side: run-to-run variation not "
        "covered\\): ([a-z ]+)");
    const auto stretch = exact_stretch_interval(120, 30, 0.2);
    struct {
        const char* context;
        double rate;
        size_t slow;
        const char* verdict;
        double estimate, low, high;  // in per cent; the interval's ends to within half a point
    } const cases[] = {
        // Every block of the same mean on both sides: no spread at all.
        {"the same rates", 3.4e8, 0, "no change shown", 0, 0, 0},
        {"a tenth faster", 3.74e8, 0, "faster", 10, 10, 10},
        {"a tenth slower", 3.06e8, 0, "slower", -10, -10, -10},
        {"half a per cent: within the tolerance", 3.417e8, 0, "no change shown", 0.5, 0.5, 0.5},
        // A fifth slower for a quarter of the run: -5 %, and the interval is
        // wide, since those numbers came in a row.
        {"a slow stretch of a quarter of the numbers", 3.4e8, 30, "slower", -5, 100 * stretch.first,
         100 * stretch.second},
    };
    for (const auto& c : cases) {
        const std::string other = made_record(dir, "other.json", c.rate, "GCC 12.2", 2, c.slow);
        ProcessResult result = compare({base, other, "--width", "400"});
        ASSERT_EQ(result.exit_code, 0) << c.context << "\n" << result.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(result.out, m, change_text)) << c.context << "\n" << result.out;
        EXPECT_NEAR(std::stod(m[1]), c.estimate, 0.005) << c.context;
        EXPECT_NEAR(std::stod(m[2]), c.low, 0.5) << c.context;
        EXPECT_NEAR(std::stod(m[3]), c.high, 0.5) << c.context;
        EXPECT_EQ(m[4], c.verdict) << c.context;
        // The same records give the same text.
        EXPECT_EQ(compare({base, other, "--width", "400"}).out, result.out) << c.context;
        // A CI gate fails on the verdict, judged on the interval, never on
        // the point estimate alone.
        const std::string verdict = c.verdict;
        for (const char* fail_on : {"slower", "faster", "change"}) {
            const bool fails = verdict == fail_on || (std::string(fail_on) == "change" && verdict != "no change shown");
            ProcessResult gate = compare({base, other, "--fail-on", fail_on});
            EXPECT_EQ(gate.exit_code, fails ? 1 : 0) << c.context << ", --fail-on " << fail_on << "\n" << gate.err;
            EXPECT_EQ(gate.err.find("beyond its interval (--fail-on") != std::string::npos, fails) << gate.err;
        }
    }
    // Every form carries the interval.
    const std::string faster = made_record(dir, "faster.json", 3.74e8, "GCC 12.2");
    nlohmann::json j = nlohmann::json::parse(compare({base, faster, "--format", "json"}).out);
    bool seen = false;
    for (const auto& row : j["rows"])
        if (row["attribute"] == "divider's change, 95 % interval") {
            seen = true;
            EXPECT_EQ(row["values"][1]["verdict"], "faster");
            EXPECT_GT(row["values"][1]["low"].get<double>(), 0.01);
            EXPECT_NEAR(row["values"][1]["estimate"].get<double>(), 0.1, 1e-9);
        }
    EXPECT_TRUE(seen);
    EXPECT_NE(compare({base, faster, "--format", "csv"}).out.find("divider's change"), std::string::npos);
    EXPECT_NE(compare({base, faster, "--format", "markdown"}).out.find("divider's change"), std::string::npos);
}

// Directories hold records among other files; --group-by makes a column per
// value of a field, and a group of several runs resamples its runs.
TEST(Compare, GroupsTheRecordsOfDirectories) {
    const std::string dir = make_temp_dir();
    made_record(dir, "gcc-1.json", 3.40e8, "GCC 12.2");
    made_record(dir, "gcc-2.json", 3.42e8, "GCC 12.2");
    made_record(dir, "gcc-3.json", 3.38e8, "GCC 12.2");
    made_record(dir, "clang-1.json", 3.90e8, "Clang 14.0");
    made_record(dir, "clang-2.json", 3.93e8, "Clang 14.0");
    // A run's log is counted among its companions; any other file that is
    // no record is named.
    for (const char* name : {"run.log", "notes.txt"}) {
        FILE* file = fopen((dir + "/" + name).c_str(), "w");
        fputs("Benchmarking\n", file);
        fclose(file);
    }
    for (const char* format : {"text", "markdown", "csv", "json"}) {
        ProcessResult result =
            compare({dir, "--group-by", "build.compiler_version_text", "--format", format, "--width", "200"});
        ASSERT_EQ(result.exit_code, 0) << format << "\n" << result.err;
        EXPECT_NE(result.err.find(dir + "/notes.txt: skipped: not a record"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(dir + ": 1 file beside the records skipped"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("run.log"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("build.compiler_version_text = Clang 14.0"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("build.compiler_version_text = GCC 12.2"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("slower"), std::string::npos) << format << "\n" << result.out;
    }
    nlohmann::json j = nlohmann::json::parse(
        compare({dir, "--group-by", "build.compiler_version_text", "--format", "json"}).out);
    // Sorted names: clang-1 comes first, so Clang's group is the baseline.
    EXPECT_EQ(j["records"][0], "build.compiler_version_text = Clang 14.0");
    for (const auto& row : j["rows"]) {
        if (row["attribute"] == "runs") {
            EXPECT_EQ(row["values"], nlohmann::json::array({2, 3}));
        }
        if (row["attribute"] == "change against the baseline group") {
            EXPECT_EQ(row["values"][1]["verdict"], "slower");
            EXPECT_LT(row["values"][1]["high"].get<double>(), 0);
        }
    }
    EXPECT_NE(j["conclusions"][0].get<std::string>().find("runs resampled"), std::string::npos) << j.dump(2);
    // A directory with no record in it is nothing to compare.
    ProcessResult empty = compare({make_temp_dir()});
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_NE(empty.err.find("no record among 1 name"), std::string::npos) << empty.err;
}

TEST(Compare, RefusesWhatCannotBeCompared) {
    struct {
        const char* context;
        std::string file;
        const char* reason;
    } const cases[] = {
        {"a different range", "other_range.json", "a different range: 0..99, not 1999999999..2000016382"},
        {"a newer schema", "future_schema.json", "unknown schema version 2"},
        {"a log, not a record", "not_json.txt", "not a record: not JSON"},
        {"a cut record", "truncated.json", "not a record: not JSON"},
        {"JSON that is no record", "array.json", "not a record: no schema_version"},
        {"an incomplete run", "incomplete.json", "an invalid or incomplete run (status \"incomplete\")"},
        {"a missing file", "no_such_record.json", "cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        ProcessResult result = compare({kRecords + "gcc_team2.json", kRecords + c.file});
        EXPECT_EQ(result.exit_code, 2) << c.context;
        EXPECT_NE(result.err.find(kRecords + c.file), std::string::npos) << c.context << "\n" << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.context << "\n" << result.err;
        EXPECT_EQ(result.out, "") << c.context;
    }
    ProcessResult baseline = compare({kRecords + "gcc_team2.json", "--baseline", "3"});
    EXPECT_EQ(baseline.exit_code, 2);
    EXPECT_NE(baseline.err.find("there are 1 records"), std::string::npos) << baseline.err;
}

// An invalid or incomplete run is refused by every command that sets runs
// against each other, with the way to ask for it; asked, it is shown.
TEST(Compare, AnIncompleteRunIsShownOnlyWhenAskedFor) {
    const std::string dir = make_temp_dir();
    const std::string page = dir + "/page.html";
    struct {
        const char* context;
        std::vector<std::string> command;
        std::string shown_in;  // a file to read, or "" for standard output
    } const cases[] = {
        {"compare", {CHECK_PROGRAM, "compare"}, ""},
        {"fleet", {CHECK_PROGRAM, "fleet"}, ""},
        {"report", {CHECK_PROGRAM, "report", "--no-pictures", "--force", "--out", page}, page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        for (const bool asked : {false, true}) {
            std::vector<std::string> argv = c.command;
            if (asked) argv.push_back("--include-invalid");
            argv.insert(argv.end(), {kRecords + "gcc_team2.json", kRecords + "incomplete.json"});
            const ProcessResult result = run_process(argv);
            if (!asked) {
                EXPECT_EQ(result.exit_code, 2) << result.err;
                EXPECT_NE(result.err.find("incomplete.json: an invalid or incomplete run (status \"incomplete\"); "
                                          "pass --include-invalid to show it"),
                          std::string::npos)
                    << result.err;
                continue;
            }
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const std::string shown = c.shown_in.empty() ? result.out : read_file(c.shown_in);
            EXPECT_NE(shown.find("incomplete"), std::string::npos) << shown.substr(0, 3000);
        }
    }
}

TEST(Compare, WritesMarkdownCsvAndJson) {
    const std::vector<std::string> files = {kRecords + "gcc_team2.json", kRecords + "gcc_team4.json"};
    ProcessResult markdown = compare({files[0], files[1], "--format", "markdown"});
    ASSERT_EQ(markdown.exit_code, 0) << markdown.err;
    EXPECT_NE(markdown.out.find("| attribute | gcc_team2.json (baseline) | gcc_team4.json |"), std::string::npos)
        << markdown.out;
    EXPECT_NE(markdown.out.find("| **team** ≠ | 2 | 4 |"), std::string::npos) << markdown.out;
    EXPECT_NE(markdown.out.find("| build type | Release | 〃 |"), std::string::npos) << markdown.out;

    ProcessResult csv = compare({files[0], files[1], "--format", "csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    std::vector<std::string> lines = split_lines(csv.out);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "section,attribute,differs," + files[0] + "," + files[1]);
    EXPECT_NE(csv.out.find("\nresult,team,yes,2,4\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\nbuild,build type,no,Release,Release\n"), std::string::npos) << csv.out;

    ProcessResult json = compare({files[0], files[1], "--format", "json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["baseline"], 0);
    EXPECT_EQ(j["records"].size(), 2u);
    bool team_seen = false;
    for (const auto& row : j["rows"])
        if (row["attribute"] == "team") {
            team_seen = true;
            EXPECT_EQ(row["differs"], true);
            EXPECT_EQ(row["values"], nlohmann::json::array({2, 4}));
        }
    EXPECT_TRUE(team_seen);
    EXPECT_EQ(j["conclusions"].size(), 1u);
}

// A record is untrusted input: fields of every wrong type, control bytes,
// deep nesting and bytes that are no text get an answer, never a crash.
TEST(Compare, AnswersHostileRecordsWithoutCrashing) {
    const std::string dir = make_temp_dir();
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    };
    const std::string deep = write("deep.json", std::string(200000, '[') + std::string(200000, ']'));
    const std::string binary = write("binary.json", std::string("{\"schema_version\":1,\"x\":\"\xff\xfe\"}\0\1", 36));
    const std::string huge = write("huge_number.json", "{\"schema_version\": 1e999999}");
    for (const char* format : {"text", "markdown", "csv", "json"}) {
        ProcessResult result = compare({kRecords + "gcc_team2.json", kRecords + "hostile.json", "--format", format});
        EXPECT_EQ(result.signal, 0) << format;
        EXPECT_EQ(result.exit_code, 0) << format << "\n" << result.err;
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "no terminal escapes pass through";
        EXPECT_EQ(result.out.find('\x07'), std::string::npos);
    }
    for (const std::string& file : {deep, binary, huge}) {
        ProcessResult result = compare({file});
        EXPECT_EQ(result.signal, 0) << file;
        EXPECT_EQ(result.exit_code, 2) << file << "\n" << result.err;
        EXPECT_NE(result.err.find(file + ": "), std::string::npos) << result.err;
    }
}

}  // namespace

namespace {

// Returns the value compare's JSON gives a row of the first record.
double compare_value(const nlohmann::json& table, const std::string& attribute) {
    for (const auto& row : table["rows"])
        if (row["attribute"] == attribute) return row["values"][0].get<double>();
    ADD_FAILURE() << "no row " << attribute;
    return 0;
}

}  // namespace

// One record has one divider figure wherever it is shown: compare's row and
// cycles, fleet's node in JSON and for Prometheus, the report's page and the
// pictures' figures all give the mean of the record's own per-number rates,
// worked out here from the file, and the record's clock over it.
TEST(OneFigure, EveryViewOfARecordGivesTheSameDivider) {
    const std::string free_run = kRecords + "accounted_run.json", throttled = kRecords + "throttled_run.json";
    const nlohmann::json record = nlohmann::json::parse(read_file(free_run));
    double sum = 0;
    const auto& rates = record["timeline"]["per_core_rate"]["sample_rate"];
    for (const auto& rate : rates) sum += rate.get<double>();
    ASSERT_GT(rates.size(), 2u);
    const double mean = sum / static_cast<double>(rates.size());
    const double cycles = record["clock"]["estimate_hz"].get<double>() / mean;

    const nlohmann::json table = nlohmann::json::parse(compare({free_run, throttled, "--format", "json"}).out);
    EXPECT_NEAR(compare_value(table, "divider: mean of the numbers' per-core rates"), mean, mean * 1e-9);
    EXPECT_NEAR(compare_value(table, "cycles per remainder test"), cycles, cycles * 1e-9);

    const nlohmann::json fleet = nlohmann::json::parse(
        run_process({CHECK_PROGRAM, "fleet", free_run, throttled, "--format", "json"}).out);
    bool seen = false;
    for (const auto& node : fleet["nodes"])
        if (node["node"] == "accounted_run.json") {
            seen = true;
            EXPECT_NEAR(node["divider"].get<double>(), mean, mean * 1e-9) << node.dump();
        }
    EXPECT_TRUE(seen) << fleet.dump();
    const std::string exposition =
        run_process({CHECK_PROGRAM, "fleet", free_run, throttled, "--format", "prometheus"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        exposition, m, std::regex("factorize_fleet_node_divider_remainder_tests_per_second\\{node=\"accounted_run.json\"[^}]*\\} ([0-9.e+]+)")))
        << exposition;
    EXPECT_NEAR(std::stod(m[1]), mean, 1);

    // The report shows compare's cells: the same four significant digits.
    const std::string page = make_temp_dir() + "/page.html";
    ProcessResult report = run_process({CHECK_PROGRAM, "report", free_run, throttled, "--out", page, "--no-pictures"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    char shown[32];
    snprintf(shown, sizeof shown, "%.4g tests/s", mean);
    EXPECT_NE(read_file(page).find(std::string("<td>") + shown + "</td>"), std::string::npos) << shown;
    // The cycles lead their cell; a note may follow them (an older record
    // keeps no clock interval, and 9.89 lies below Intel's published 10).
    snprintf(shown, sizeof shown, "%.2f", cycles);
    EXPECT_NE(read_file(page).find(std::string("<td>") + shown), std::string::npos) << shown;

    factorize::LoadedRecord a, b;
    ASSERT_EQ(factorize::read_record(free_run, false, a), "");
    ASSERT_EQ(factorize::read_record(throttled, false, b), "");
    const nlohmann::json figures = factorize::plot_figures({a, b}, factorize::DrawRequest{});
    EXPECT_NEAR(figures["records"][0]["divider"]["rate"].get<double>(), mean, mean * 1e-9);
    EXPECT_NEAR(figures["records"][0]["divider"]["cycles"].get<double>(), cycles, cycles * 1e-9);
}

// A run's cycles are judged on the interval its clock gives them, against
// Intel's published 10 cycles (the record's processor): made records of one
// real run whose clock was read within [8.8, 9.2], [9.4, 10.0] and
// [10.1, 10.5] cycles' worth. Compare names the first a fault of the
// measurement and keeps it out of the comparison, shows the second as
// reaching below the divider, and gives each interval; fleet says the same
// of each node.
TEST(Compare, ACyclesFigureIsJudgedOnTheClocksInterval) {
    const nlohmann::json run = nlohmann::json::parse(read_file(kRecords + "accounted_run.json"));
    ASSERT_EQ(run["host"]["vendor"], "GenuineIntel");
    double sum = 0;
    const auto& rates = run["timeline"]["per_core_rate"]["sample_rate"];
    for (const auto& rate : rates) sum += rate.get<double>();
    const double divider = sum / static_cast<double>(rates.size());  // the divider's figure, tests/s
    struct {
        const char* name;
        double cycles, low, high;
        const char* shown;       // the cell's start
        bool fault, straddles;
    } const cases[] = {
        {"a_fault", 9.0, 8.8, 9.2, "a fault of the measurement: 9.0 [8.8, 9.2]", true, false},
        {"reaches_below", 9.7, 9.4, 10.0, "9.7 [9.4, 10.0] (reaches below", false, true},
        {"clean", 10.3, 10.1, 10.5, "10.3 [10.1, 10.5]", false, false},
    };
    const std::string dir = make_temp_dir();
    std::vector<std::string> files;
    for (const auto& c : cases) {
        nlohmann::json made = run;
        made["clock"]["estimate_hz"] = c.cycles * divider;
        made["clock"]["estimate_low_hz"] = c.low * divider;
        made["clock"]["estimate_high_hz"] = c.high * divider;
        files.push_back(dir + "/" + c.name + ".json");
        std::ofstream(files.back()) << made.dump();
    }
    std::vector<std::string> args = files;
    args.insert(args.end(), {"--format", "json"});
    const nlohmann::json table = nlohmann::json::parse(compare(args).out);
    nlohmann::json cycles, interval;
    for (const auto& row : table["rows"]) {
        if (row["attribute"] == "cycles per remainder test") cycles = row;
        if (row["attribute"] == "cycles' 95 % interval (the clock's spread)") interval = row;
    }
    ASSERT_FALSE(cycles.is_null() || interval.is_null()) << table.dump();
    const nlohmann::json fleet =
        nlohmann::json::parse(run_process({CHECK_PROGRAM, "fleet", files[0], files[1], files[2], "--format", "json"}).out);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string shown = cycles["shown"][i].get<std::string>();
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << c.name << ": " << shown;
        EXPECT_NEAR(interval["values"][i][0].get<double>(), c.low, 1e-9) << c.name;
        EXPECT_NEAR(interval["values"][i][1].get<double>(), c.high, 1e-9) << c.name;
        // A fault is no figure to compare: the clean run's change is from
        // a baseline that is one.
        if (i > 0) {
            EXPECT_EQ(shown.find("%"), std::string::npos) << c.name << ": against a fault, " << shown;
        }
        bool seen = false;
        for (const auto& node : fleet["nodes"])
            if (node["node"] == std::string(c.name) + ".json") {
                seen = true;
                EXPECT_EQ(node["cycles"]["a_fault_of_the_measurement"], c.fault) << node.dump();
                EXPECT_EQ(node["cycles"]["straddles_the_divider"], c.straddles) << node.dump();
                EXPECT_NEAR(node["cycles"]["low"].get<double>(), c.low, 1e-9) << node.dump();
            }
        EXPECT_TRUE(seen) << c.name << "\n" << fleet.dump();
    }
}

// A verdict on the divider only where the two figures mean the same and no
// throttled core's clock can explain the difference; a reason that one
// record holds is given.
TEST(Compare, JudgesTheDividerOnlyWhereTheFiguresCanBeSetSideBySide) {
    const std::string free_run = kRecords + "accounted_run.json", throttled = kRecords + "throttled_run.json";
    const std::string dir = make_temp_dir();
    // The same run as a record made before the time account would have it:
    // no per-core section, no account, figures by the wall clock.
    nlohmann::json old = nlohmann::json::parse(read_file(throttled));
    old.erase("per_core");
    old.erase("time_account");
    const std::string old_run = dir + "/before_the_account.json";
    std::ofstream(old_run) << old.dump();
    struct {
        const char* context;
        std::string baseline, other;
        const char* verdict;   // the change row's, in compare's JSON
        const char* says;      // in the conclusion
    } const cases[] = {
        {"the slower side throttled", free_run, throttled, "no verdict",
         "not called slower: throttled_run.json was throttled by the CPU quota"},
        {"the slower side throttled, as the baseline", throttled, free_run, "no verdict",
         "not called faster: throttled_run.json was throttled by the CPU quota"},
        {"by CPU time against by the wall clock", free_run, old_run, "no verdict",
         "no verdict on the divider: the records' divider figures are timed differently (by CPU time against by "
         "the wall clock): set against each other on the wall clock's per-core rate"},
        {"one record with a time account", old_run, free_run, "no verdict",
         "only accounted_run.json has a time account: its team got 1.22 CPUs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const ProcessResult json_result = compare({c.baseline, c.other, "--format", "json", "--fail-on", "change"});
        EXPECT_EQ(json_result.exit_code, 0) << "no verdict fails no gate\n" << json_result.err;
        const nlohmann::json table = nlohmann::json::parse(json_result.out);
        EXPECT_EQ(table["rows"][1]["values"][1]["verdict"], c.verdict) << table["rows"][1].dump();
        const std::string conclusion = table["conclusions"][0].get<std::string>();
        EXPECT_NE(conclusion.find(c.says), std::string::npos) << conclusion;
    }
}
