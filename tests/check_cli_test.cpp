// factorize_check's command line: verify and plan as a user runs them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>

#include "support/hardware.hpp"
#include "support/process.hpp"
#include "support/run_output.hpp"

namespace {

using namespace testing_support;

// Fixture shared by every test below: one temporary directory and one valid run log, made once per
// suite, plus helpers that write logs into that directory and run CHECK_PROGRAM. The two static
// pointers are set in SetUpTestSuite, so they hold the same paths for each test of the suite.
class CheckCli : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The log is made_run of a default MadeRun, which the
    // tests below read as a team of 2 over 1999999999..2000016382 with 3675.95 s elapsed.
    static void SetUpTestSuite() {
        dir_ = new std::string(make_temp_dir());
        valid_ = new std::string(*dir_ + "/valid.out");
        FILE* f = fopen(valid_->c_str(), "w");
        std::string text = made_run(MadeRun{});
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Writes text to name inside the suite's directory, replacing a file of that name, and returns
    // the full path so that it can be handed to verify.
    static std::string write(const std::string& name, const std::string& text) {
        std::string path = *dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Runs CHECK_PROGRAM with args after the program name and env as the child's environment, and
    // waits for it to end; callers read its exit code, standard output and standard error from the
    // result.
    static ProcessResult check(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = std::move(env);
        return run_process(options);
    }
    static std::string* dir_;
    static std::string* valid_;
};
std::string* CheckCli::dir_;
std::string* CheckCli::valid_;

// The fact strings include the padding that aligns the values in one column, so a change of label
// width breaks them. Worked numbers: rate 16384 / 3675.95 = 4.457, printed 4.46; split efficiency
// 2604321761481 / (2 * 1310199216627) = 0.99386, printed 99.39 %; per member 1310199216627 /
// 3675.95 = 3.564e+08.
TEST_F(CheckCli, VerifySummarizesAValidRun) {
    ProcessResult result = check({"verify", *valid_});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const char* fact : {"team size:                 2\n", "elapsed time:              3675.95 s\n",
                             "rate:                      4.46 factorizations/s\n",
                             "remainder tests:           2604321761481\n",
                             "slowest member:            1, with 1310199216627 remainder tests\n",
                             "split efficiency:          99.39 %\n", "sustained rate per member: 3.564e+08"})
        EXPECT_NE(result.out.find(fact), std::string::npos) << fact << "\nin:\n" << result.out;
}

// Covers both forms, no file and "-". Closing standard input after writing the log gives the
// program its end of input; without close_stdin, wait would block while verify still reads.
TEST_F(CheckCli, VerifyReadsStandardInput) {
    for (std::vector<std::string> args : {std::vector<std::string>{"verify"}, {"verify", "-"}}) {
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.pipe_stdin = true;
        Child child(options);
        child.write_stdin(read_file(*valid_));
        child.close_stdin();
        ProcessResult result = child.wait();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("slowest member:            1"), std::string::npos);
    }
}

TEST_F(CheckCli, VerifyNamesEachProblemsLine) {
    std::string text = read_file(*valid_);
    // The replaced span is exactly 23 characters ("2000000001: 3x666666667"), so the line stays
    // the same length and only the last factor becomes one that is not prime.
    text.replace(text.find("2000000001: 3x666666667"), 23, "2000000001: 3x666666669");
    std::string path = write("one_fault.out", text);
    ProcessResult result = check({"verify", path});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The message starts with the path, a colon and the line number; stoul parses the number after
    // "path:". The number is 1-based, hence line - 1. Its 16387 lines are the banner, 16384
    // factorizations, the elapsed line and the rate line.
    size_t line = std::stoul(result.err.substr(path.size() + 1));
    EXPECT_EQ(split_lines(text)[line - 1], "2000000001: 3x666666669");
    EXPECT_NE(result.err.find("factor 666666669 is not prime"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("is not a valid run: 1 problem in 16387 lines"), std::string::npos) << result.err;
}

TEST_F(CheckCli, VerifyListsTwentyProblemsThenCountsTheRest) {
    std::string text = read_file(*valid_);
    for (int i = 0; i < 25; ++i) text += "junk\n";
    ProcessResult result = check({"verify", write("junk.out", text)});
    EXPECT_EQ(result.exit_code, 1);
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 22u) << result.err;
    EXPECT_NE(lines[0].find(":16388: nothing may follow the rate line"), std::string::npos) << lines[0];
    EXPECT_NE(lines[20].find("... and 5 more problems"), std::string::npos) << lines[20];
}

// verify --json gives a run's record without what only watch can know.
TEST_F(CheckCli, VerifyJsonIsARecordOfTheResult) {
    // The record is checked field by field against the default run. The split efficiency is held
    // to 1e-4, and the sustained rate is the slowest member's tests over the elapsed time, held to
    // within 1 test per second.
    ProcessResult result = check({"verify", "--json", *valid_});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    nlohmann::json j = nlohmann::json::parse(result.out);
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["made_by"], "factorize_check verify");
    EXPECT_EQ(j["status"], "valid");
    EXPECT_EQ(j["log"], *valid_);
    const nlohmann::json& r = j["result"];
    EXPECT_EQ(r["valid"], true);
    EXPECT_EQ(r["team"], 2);
    EXPECT_DOUBLE_EQ(r["elapsed_seconds"].get<double>(), 3675.95);
    EXPECT_DOUBLE_EQ(r["rate"].get<double>(), 4.46);
    EXPECT_EQ(r["first_number"], 1999999999ULL);
    EXPECT_EQ(r["last_number"], 2000016382ULL);
    EXPECT_EQ(r["total_remainder_tests"], 2604321761481ULL);
    EXPECT_EQ(r["slowest_member"], 1);
    EXPECT_EQ(r["slowest_member_remainder_tests"], 1310199216627ULL);
    EXPECT_NEAR(r["split_efficiency"].get<double>(), 0.9939, 1e-4);
    EXPECT_NEAR(r["sustained_remainder_tests_per_second"].get<double>(), 1310199216627.0 / 3675.95, 1);
    EXPECT_EQ(r["problem_count"], 0);
    // These keys are left out of a verify record, because only watch can fill them.
    for (const char* watch_only : {"build", "host", "clock", "timeline", "preflight"})
        EXPECT_FALSE(j.contains(watch_only)) << watch_only;
}

TEST_F(CheckCli, VerifyJsonOfAnInvalidRunListsItsProblems) {
    ProcessResult result = check({"verify", "--json", write("empty.out", "")});
    EXPECT_EQ(result.exit_code, 1);
    nlohmann::json j = nlohmann::json::parse(result.out);
    EXPECT_EQ(j["status"], "incomplete");
    EXPECT_EQ(j["result"]["valid"], false);
    EXPECT_EQ(j["result"]["complete"], false);
    EXPECT_EQ(j["result"]["problems"][0]["line"], 1);
}

// Every case must exit with 2, write nothing to standard output, and put its message on standard
// error. An empty message matches any standard error, since find("") returns 0, so those cases
// check the exit code and silence alone.
TEST_F(CheckCli, UsageAndInputErrorsExitWithTwo) {
    struct {
        const char* context;
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {"no subcommand", {}, "subcommand"},
        {"an unknown subcommand", {"frobnicate"}, ""},
        {"a missing file", {"verify", "/nonexistent/run.out"}, "cannot open /nonexistent/run.out"},
        {"a directory", {"verify", "/"}, "is a directory"},
        {"two files", {"verify", "a", "b"}, ""},
        {"a team of zero", {"plan", "0"}, ""},
        {"a negative team", {"plan", "--rate", "1e8", "-2"}, ""},
        {"a team that is no number", {"plan", "many"}, ""},
        {"a rate of zero", {"plan", "--rate", "0"}, ""},
        {"a range upside down", {"verify", "--range", "10..5"}, "above its last"},
        {"a range without dots", {"plan", "--range", "10-50"}, "FIRST..LAST"},
        // A day no calendar has would match no record and hide the typo.
        {"a thirteenth month", {"fleet", "--from", "2026-13-01", "."}, "not a date YYYY-MM-DD: 2026-13-01"},
        {"the 29th of February of a common year", {"fleet", "--to", "2027-02-29", "."}, "not a date"},
        {"a day of no month", {"fleet", "--since", "2026-04-31", "."}, "not a date"},
        {"no date at all", {"fleet", "--node", "a", "--from", "last week", "."}, "not a date"},
    };
    for (const auto& c : cases) {
        ProcessResult result = check(c.args);
        EXPECT_EQ(result.exit_code, 2) << c.context << "\n" << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.context << "\n" << result.err;
        EXPECT_EQ(result.out, "") << c.context;
    }
}

// Team 1 puts all 2604321761481 tests on member 0: at 3.5e8 tests a second that is 7440.9 s, and
// the split is 100.00 %. Team 2's slowest member, 1, has 1310199216627 tests, which is 3743.4 s.
// The columns are matched with their exact spacing.
TEST_F(CheckCli, PlanPredictsFromAGivenRate) {
    ProcessResult result = check({"plan", "--rate", "3.5e8", "--cpus", "2", "1", "2", "4"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Team 2: 1310199216627 / 3.5e8 = 3743.4 s. Team 4 on 2 cores: the
    // four blocks share the two cores.
    EXPECT_NE(result.out.find("      1               0         2604321761481           100.00%           7440.9 s"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("      2               1         1310199216627            99.39%           3743.4 s"),
              std::string::npos)
        << result.out;
    // This marks the rate as one given with --rate, not one timed on this machine.
    EXPECT_NE(result.out.find("(as given)"), std::string::npos);
}

TEST_F(CheckCli, PlanJsonListsEveryTeam) {
    ProcessResult result = check({"plan", "--json", "--rate", "1e9", "--cpus", "3"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    nlohmann::json j = nlohmann::json::parse(result.out);
    EXPECT_EQ(j["total_remainder_tests"], 2604321761481ULL);
    EXPECT_EQ(j["division_rate_source"], "given");
    std::vector<int> teams;
    for (const auto& row : j["teams"]) teams.push_back(row["team"].get<int>());
    EXPECT_EQ(teams, (std::vector<int>{1, 2, 3, 4, 6})) << "powers of two, the cores, the logical CPUs, twice those";
    EXPECT_EQ(j["teams"][1]["slowest_member_remainder_tests"], 1310199216627ULL);
    EXPECT_NEAR(j["teams"][1]["predicted_elapsed_seconds"].get<double>(), 1310.199216627, 1e-6);
    EXPECT_NEAR(j["teams"][1]["predicted_rate"].get<double>(), 16384 / 1310.199216627, 1e-6);
}

// plan on machines we do not have, posed through hwloc's variables: members
// beyond the physical cores share their dividers, so that no team beats all
// the work spread over them, and the cores and logical CPUs are among the
// default teams.
TEST_F(CheckCli, PlanForAServerWithSMTAndAnEightCoreMachine) {
    // Each case poses a machine through HWLOC_SYNTHETIC and gives the cores, threads per core,
    // teams that must appear, and where the SMT factor came from.
    struct {
        const char* context;
        std::string synthetic;
        std::vector<int> teams_included;
        int cores, threads;
        const char* smt_source;
    } const cases[] = {
        {"2 x 64 cores, two threads a core", "pack:2 numa:1 core:64 pu:2", {1, 64, 128, 256, 512}, 128, 2,
         "assumed: the topology is not this system's, so nothing can be timed on it"},
        {"8 cores without SMT", "pack:1 core:8 pu:1", {1, 2, 4, 8, 16}, 8, 1, "no SMT"},
    };
    for (const auto& c : cases) {
        ProcessResult result = check({"plan", "--json", "--rate", "5e8"}, {{"HWLOC_SYNTHETIC", c.synthetic}});
        ASSERT_EQ(result.exit_code, 0) << c.context << "\n" << result.err;
        nlohmann::json j = nlohmann::json::parse(result.out);
        EXPECT_EQ(j["cores"], c.cores) << c.context;
        EXPECT_EQ(j["threads_per_core"], c.threads) << c.context;
        EXPECT_EQ(j["smt_factor"], 1.0) << c.context;
        EXPECT_EQ(j["smt_factor_source"], c.smt_source) << c.context;
        // The lower bound is all the tests spread over every core. For 128 cores at 5e8:
        // 2604321761481 / 6.4e10 = 40.69 s, which the text below prints as 40.7 s.
        const double bound = 2604321761481.0 / (c.cores * 5e8);
        EXPECT_NEAR(j["lower_bound_seconds"].get<double>(), bound, 1e-6) << c.context;
        std::vector<int> teams;
        for (const auto& row : j["teams"]) {
            teams.push_back(row["team"].get<int>());
            // No team may beat the bound. The factor 1 - 1e-12 allows only for rounding in the
            // division.
            EXPECT_GE(row["predicted_elapsed_seconds"].get<double>(), bound * (1 - 1e-12))
                << c.context << ": team " << row["team"];
            // Up to the cores, a core each: the slowest member decides.
            if (row["team"].get<int>() <= c.cores) {
                // Within the core count each member has a core of its own, so the prediction is
                // just the slowest member's tests divided by the rate.
                EXPECT_NEAR(row["predicted_elapsed_seconds"].get<double>(),
                            row["slowest_member_remainder_tests"].get<double>() / 5e8, 1e-6)
                    << c.context << ": team " << row["team"];
            }
        }
        for (int team : c.teams_included)
            EXPECT_NE(std::find(teams.begin(), teams.end(), team), teams.end()) << c.context << ": team " << team;
    }
    // The text names the machine and where its description came from.
    ProcessResult text = check({"plan", "--rate", "5e8", "256"}, {{"HWLOC_SYNTHETIC", "pack:2 numa:1 core:64 pu:2"}});
    EXPECT_NE(text.out.find("machine: 2 packages, 128 cores, 2 threads a core (256 logical CPUs), 2 NUMA nodes "
                            "(synthetic: pack:2 numa:1 core:64 pu:2)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("no team can take less than 40.7 s"), std::string::npos) << text.out;
    // A factor given for the siblings counts where members share cores.
    ProcessResult given =
        check({"plan", "--json", "--rate", "5e8", "--smt-factor", "1.25", "256"}, {{"HWLOC_SYNTHETIC", "pack:2 core:64 pu:2"}});
    // With a factor of 1.25 for sibling threads, the bound becomes 2604321761481 / (128 * 1.25 *
    // 5e8) = 32.55 s, and the source reads "given".
    nlohmann::json g = nlohmann::json::parse(given.out);
    EXPECT_EQ(g["smt_factor_source"], "given");
    EXPECT_NEAR(g["lower_bound_seconds"].get<double>(), 2604321761481.0 / (128 * 1.25 * 5e8), 1e-6);
}

// A report that cannot be written is a failure, whatever the command.
TEST_F(CheckCli, ALostReportIsAnIoError) {
    // The first 1000 bytes of the valid log make an invalid one, so verify writes its problems to
    // standard error, which that case sends to /dev/full.
    const std::string invalid = write("cut.out", read_file(*valid_).substr(0, 1000));
    struct {
        const char* context;
        std::vector<std::string> args;
        bool full_stderr;  // else standard output is full
    } const cases[] = {
        {"verify's summary", {"verify", *valid_}, false},
        {"verify's JSON", {"verify", "--json", *valid_}, false},
        {"verify's problems", {"verify", invalid}, true},
        {"plan's table", {"plan", "--rate", "1e8"}, false},
        {"the help", {"--help"}, false},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        if (c.full_stderr) {
            // The shell redirects its standard error to /dev/full, then execs the program. "sh"
            // fills $0, so "$@" is CHECK_PROGRAM followed by the arguments appended below.
            options.argv = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/full", "sh", CHECK_PROGRAM};
        } else {
            options.argv = {CHECK_PROGRAM};
            options.stdout_path = "/dev/full";
        }
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        ProcessResult result = run_process(options);
        EXPECT_EQ(result.exit_code, 2) << c.context << "\n" << result.err;
        // The message is checked only when standard output is the full one; when standard error is
        // full, nothing can reach result.err, and the exit code alone shows the failure.
        if (!c.full_stderr) {
            EXPECT_NE(result.err.find("cannot write standard output: No space left on device"), std::string::npos)
                << c.context << "\n" << result.err;
        }
    }
}

// An elapsed time printed as 0.00 times nothing: the rates are unknown, not
// 0 and not infinite, and the run is still valid.
TEST_F(CheckCli, ARunTooShortToTimeHasUnknownRates) {
    // An elapsed time of 0.004 s is printed with two decimals as 0.00, so the rates cannot be
    // derived. The text must say "unknown", and the JSON must hold null rather than 0 or infinity.
    const std::string path = write("instant.out", made_run(MadeRun{1999999999, 2000016382, 2, 0.004}));
    ProcessResult text = check({"verify", path});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("rate:                      unknown: the elapsed time is printed as 0.00 s"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("sustained rate per member: unknown"), std::string::npos) << text.out;
    ProcessResult json = check({"verify", "--json", path});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_TRUE(j["result"]["rate"].is_null());
    EXPECT_TRUE(j["result"]["sustained_remainder_tests_per_second"].is_null());
}

// With no --rate, plan times this machine: the source is "timed", the rate is positive, and
// calibration takes over 0.1 s.
TEST_F(CheckCli, PlanTimesThisMachineWhenNoRateIsGiven) {
    ProcessResult result = check({"plan", "--json", "2"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    nlohmann::json j = nlohmann::json::parse(result.out);
    EXPECT_EQ(j["division_rate_source"], "timed");
    EXPECT_GT(j["division_rate"].get<double>(), 0);
    EXPECT_GT(j["calibration_seconds"].get<double>(), 0.1);
    // The rate and the clock are timed in rounds on one CPU, back to back,
    // so that each round's cycles describe one stretch of time.
    const nlohmann::json& interleaved = j["clock"]["interleaved"];
    ASSERT_EQ(interleaved["rounds"].size(), 5u) << j["clock"].dump();
    // Its cycles are what the test's own loop of independent divisions
    // takes on this CPU, timed by the test's own addition chain just after:
    // a clock or a rate counted wrongly is off by a factor. Measured here
    // (Intel Xeon VM): plan's median over the loop's 0.99 to 1.02, five runs
    // free and five beside two busy loops; the host slows the VM between
    // moments, which the loop timed just after may miss, hence 10 %.
    const std::optional<double> hz = testing_support::own_chain_hz();
    const std::optional<double> divisions = testing_support::own_division_rate();
    ASSERT_TRUE(hz && divisions) << "x86-64 has the chain and divq";
    // hz / divisions is the test's own cycles per division. If the chain runs at 3e9 Hz and the
    // loop at 1e8 divisions a second, that is 30 cycles, and a median of 31.5 gives a ratio of
    // 1.05, inside the 10 % allowed. The ratio is also kept as a test property.
    RecordProperty("plan_over_own_loop", std::to_string(interleaved["cycles_median"].get<double>() / (*hz / *divisions)));
    EXPECT_NEAR(interleaved["cycles_median"].get<double>() / (*hz / *divisions), 1, 0.10)
        << "plan's cycles against the test's own loop's " << *hz / *divisions << "\n" << interleaved.dump();
    // The text form must name the cycles per remainder test and the five-round median on one CPU.
    ProcessResult text = check({"plan", "2"});
    EXPECT_NE(text.out.find("cycles per remainder test: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" (median of 5 rounds on CPU "), std::string::npos) << text.out;
}

}  // namespace
