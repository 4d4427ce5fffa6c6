// factorize_check watch: the log, the progress and its estimate, an early
// end, an interrupt, and a benchmark started under a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/cost.hpp"
#include "model/primes.hpp"
#include "model/sharing.hpp"
#include "model/split.hpp"
#include "support/hardware.hpp"
#include "support/process.hpp"
#include "support/run_output.hpp"
#include "support/skip.hpp"
#include "support/watch_fixture.hpp"
#include "run/progress.hpp"
#include "verify/verifier.hpp"
#include "text/format.hpp"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

TEST(WatchText, FormatsDurationsAndProgress) {
    EXPECT_EQ(factorize::format_duration(0), "0:00");
    EXPECT_EQ(factorize::format_duration(59.6), "1:00");
    EXPECT_EQ(factorize::format_duration(3599), "59:59");
    EXPECT_EQ(factorize::format_duration(3675.95), "1:01:16");
    factorize::Progress p;
    p.has_team = true;
    p.fraction = 0.5;
    p.numbers_done = 8000;
    p.numbers = 16384;
    p.elapsed = 1800;
    p.eta = 1830;
    EXPECT_EQ(factorize::progress_bar(p, 10), "[#####.....]  50.0%  8000/16384 numbers  elapsed 30:00  ETA 30:30");
    EXPECT_EQ(factorize::progress_line(p),
              "progress: 50.0% of the remainder tests, 8000/16384 numbers, elapsed 30:00, ETA 30:30");
    p.has_team = false;
    EXPECT_NE(factorize::progress_line(p).find("waiting for the banner"), std::string::npos);
}

// The estimate, from members' counts alone: two members on two cores, one
// twice as loaded.
// Two members on two cores over 2..9, from the banner at 0 s.
struct TwoMembers {
    factorize::RangeCost costs{factorize::Range{2, 9}};
    factorize::ProgressTracker tracker{costs, factorize::Dividers{2, 1, 1}};
    factorize::VerifyResult result;
    TwoMembers() {
        result.team = 2;
        result.member_tests = {0, 0};
        tracker.update(result, 0);
    }
};

TEST(WatchEstimate, TheSlowestMemberDecides) {
    TwoMembers run;
    const factorize::RangeCost& costs = run.costs;
    factorize::ProgressTracker& tracker = run.tracker;
    factorize::VerifyResult& result = run.result;
    EXPECT_FALSE(tracker.progress(1).eta.has_value()) << "no rate before any line";
    // Team of 2 over 2..9: member 0 takes 2..5, member 1 takes 6..9.
    const uint64_t block0 = costs.span_tests(0, 4), block1 = costs.span_tests(4, 8);
    result.member_tests = {costs.number_tests(0), costs.number_tests(4)};
    result.total_tests = result.member_tests[0] + result.member_tests[1];
    tracker.update(result, 2);
    factorize::Progress p = tracker.progress(2);
    ASSERT_TRUE(p.eta.has_value());
    double rate = static_cast<double>(result.total_tests) / 4;  // two members busy for 2 s each
    EXPECT_DOUBLE_EQ(p.core_rate, rate);
    const uint64_t left = std::max(block0 - result.member_tests[0], block1 - result.member_tests[1]);
    EXPECT_DOUBLE_EQ(*p.eta, static_cast<double>(left) / rate);
    // Member 0 finishes at 3 s; its time stops counting from then on. The
    // rate counts each member's time until its last line (3 s and 2 s): the
    // time since is spent on a number not yet done.
    result.member_tests[0] = block0;
    tracker.update(result, 3);
    p = tracker.progress(5);
    EXPECT_DOUBLE_EQ(p.core_rate, static_cast<double>(block0 + result.member_tests[1]) / (3 + 2));
}

// The members' CPU time says what share of their cores they got: the
// estimate, at the rate so far, assumes that share goes on, and says so with
// the time left at their whole share; a team that got its cores says nothing.
TEST(WatchEstimate, SaysTheShareOfTheCoresItAssumes) {
    TwoMembers run;
    const factorize::RangeCost& costs = run.costs;
    factorize::ProgressTracker& tracker = run.tracker;
    factorize::VerifyResult& result = run.result;
    result.member_tests = {costs.number_tests(0), costs.number_tests(4)};
    tracker.update(result, 2);
    struct {
        const char* context;
        std::vector<double> cpu;  // each member's CPU seconds at its last line, of 2 s each
        bool said;
        double share;
    } const cases[] = {
        {"a quota of one CPU: half of each core", {1.0, 1.0}, true, 0.5},
        {"the cores to themselves", {2.0, 2.0}, false, 1.0},
        {"within 3 % of them", {1.96, 1.96}, false, 0.98},
        {"no CPU time read", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const factorize::Progress p = tracker.progress(2, c.cpu);
        ASSERT_TRUE(p.eta);
        EXPECT_EQ(p.cpu_share.has_value(), !c.cpu.empty());
        if (p.cpu_share) {
            EXPECT_DOUBLE_EQ(*p.cpu_share, c.share);
        }
        EXPECT_EQ(p.eta_own_cores.has_value(), c.said);
        const std::string line = factorize::progress_line(p);
        EXPECT_EQ(line.find("of its cores it has got") != std::string::npos, c.said) << line;
        if (c.said) {
            EXPECT_DOUBLE_EQ(*p.eta_own_cores, *p.eta * c.share);
            EXPECT_NE(line.find("at the 50% of its cores it has got, " + factorize::format_duration(*p.eta_own_cores) +
                                " with them all"),
                      std::string::npos)
                << line;
        }
    }
}

// A team of 4 on 2 cores, each line arriving when the members sharing the
// cores would have finished it: all four at half a core's speed until the
// lighter blocks are done, then the rest faster. From a quarter of the run
// on, the estimate is within 15 % of the run's length.
TEST(WatchEstimate, FourMembersOnTwoCoresShareThem) {
    const factorize::Dividers two_cores{2, 1, 1};
    factorize::RangeCost costs(factorize::Range{1999999999, 2000000126});  // 128 numbers, uneven blocks
    const std::vector<uint64_t> blocks = costs.team_cost(4).member_tests;
    const double rate = 3e8;
    // Every busy member does the same work per second, so a member's
    // cumulative work c is reached at the same moment whoever it is. The
    // kernel shares two cores fairly: k busy members each run 2/k of the
    // time, or all of it when k is 2 or fewer.
    std::vector<uint64_t> ends = blocks;
    std::sort(ends.begin(), ends.end());
    auto when = [&](double c) {
        double t = 0, w = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const double speed = rate * std::min(1.0, 2.0 / static_cast<double>(ends.size() - k));
            const double upto = std::min(c, static_cast<double>(ends[k]));
            if (upto > w) t += (upto - w) / speed;
            w = std::max(w, upto);
            if (c <= static_cast<double>(ends[k])) break;
        }
        return t;
    };
    std::vector<std::pair<double, std::string>> schedule;
    std::vector<uint64_t> done(4, 0);
    for (uint64_t member = 0; member < 4; ++member) {
        const factorize::Block block = factorize::block_of(128, 4, member);
        for (uint64_t offset = block.begin; offset < block.end(); ++offset) {
            const uint64_t n = 1999999999 + offset;
            done[member] += costs.number_tests(offset);
            std::string line = std::to_string(n) + ": ";
            const std::vector<uint64_t> factors = factorize::prime_factors(n);
            for (size_t i = 0; i < factors.size(); ++i) line += (i ? "x" : "") + std::to_string(factors[i]);
            schedule.push_back({when(static_cast<double>(done[member])), line + "\n"});
        }
    }
    std::stable_sort(schedule.begin(), schedule.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const double end = schedule.back().first;
    EXPECT_NEAR(end, factorize::predicted_elapsed(blocks, two_cores, rate), 1e-6 * end)
        << "the model's run against the fair sharing worked out here";

    factorize::Verifier verifier(factorize::Range{1999999999, 2000000126});
    factorize::ProgressTracker tracker(costs, two_cores);
    verifier.feed("Benchmarking scalar factorization with OpenMP using 4 threads...:\n");
    tracker.update(verifier.result(), 0);
    size_t next = 0;
    int checked = 0;
    for (double now = end / 100; now < end; now += end / 100) {
        for (; next < schedule.size() && schedule[next].first <= now; ++next) {
            verifier.feed(schedule[next].second);
            tracker.update(verifier.result(), schedule[next].first);
        }
        const factorize::Progress p = tracker.progress(now);
        if (now < end / 4) continue;
        ASSERT_TRUE(p.eta) << "at " << now;
        EXPECT_NEAR(now + *p.eta, end, 0.15 * end) << "at " << now << " s of " << end;
        ++checked;
    }
    EXPECT_GT(checked, 70);
}

using Watch = WatchFixture;

struct ProgressLine {
    double percent, elapsed, eta;  // eta < 0 when unknown
    double eta_all_cores = -1;     // with all the team's cores, where said
};

double seconds_of(const std::string& text) {
    int h = 0, m = 0, s = 0;
    if (sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s) == 3) return h * 3600 + m * 60 + s;
    sscanf(text.c_str(), "%d:%d", &m, &s);
    return m * 60 + s;
}

std::vector<ProgressLine> progress_lines(const std::string& err) {
    std::vector<ProgressLine> lines;
    const std::regex line("progress: ([0-9.]+)% of the remainder tests, \\d+/\\d+ numbers, elapsed ([0-9:]+), (.*)");
    for (const std::string& text : split_lines(err)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        std::smatch eta;
        std::string rest = m[3];
        const bool known = std::regex_search(rest, eta, std::regex("^ETA ([0-9:]+)"));
        lines.push_back({std::stod(m[1]), seconds_of(m[2]), known ? seconds_of(eta[1]) : -1});
        std::smatch all;
        if (std::regex_search(rest, all, std::regex(", ([0-9:]+) with them all$")))
            lines.back().eta_all_cores = seconds_of(all[1]);
    }
    return lines;
}

// A made run of a team of 2 at a steady division rate, each line arriving
// when its member would have finished it, on the test's own clock: an hour's
// run in a moment, and no load on the machine can move a line's time. The
// estimate must track the time actually left.
TEST(WatchEstimate, TracksTheTimeLeftOfARunOnTheTestsClock) {
    const double duration = 3600;
    const std::vector<std::string> lines = made_run_lines(MadeRun{});
    factorize::RangeCost costs;
    const double rate = static_cast<double>(costs.team_cost(2).slowest_tests) / duration;
    // When each line is due: members' blocks are 1999999999.. and 2000008191..
    std::vector<std::pair<double, std::string>> schedule;
    std::vector<double> busy(2, 0);
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        uint64_t number = std::stoull(lines[i]);
        size_t member = number - 1999999999 < 8192 ? 0 : 1;
        busy[member] += static_cast<double>(costs.number_tests(number - 1999999999)) / rate;
        schedule.push_back({busy[member], lines[i]});
    }
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double end = schedule.back().first;

    factorize::Verifier verifier;
    factorize::ProgressTracker tracker(costs, factorize::Dividers{2, 1, 1});
    verifier.feed(lines[0]);
    tracker.update(verifier.result(), 0);
    size_t next = 0;
    double last_fraction = 0;
    int checked = 0;
    for (double now = 30; now < end; now += 30) {  // a progress line every 30 s
        for (; next < schedule.size() && schedule[next].first <= now; ++next) {
            verifier.feed(schedule[next].second);
            tracker.update(verifier.result(), schedule[next].first);
        }
        const factorize::Progress p = tracker.progress(now);
        EXPECT_GE(p.fraction, last_fraction);
        last_fraction = p.fraction;
        if (now < 120 || !p.eta) continue;  // the first lines are too few to show a rate
        const double left = end - now;
        SCOPED_TRACE("at " + std::to_string(now) + " s, " + std::to_string(left) + " s left");
        // Finished lines only: the estimate may lean a little long, never short.
        EXPECT_GT(*p.eta, left - 30);
        EXPECT_LT(*p.eta, left * 1.05 + 30);
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// The estimate against a real run's own end: a range of 1200 numbers near
// 3·10^7 (3.5e9 remainder tests, about 5 s on two free cores of the Intel
// Xeon VM, no number more than 0.1 s of it) run under watch on the real
// kernel, with the benchmark's real blocks, members and sharing, where the
// test above is the model's own world. From a third of the run on:
// - where the team had its cores (others took under 3 % of its time),
//   the log replayed through the estimate at the moment each line
//   arrived gives the end within 3 % of the run, to the millisecond where
//   watch prints whole seconds;
// - on any machine, no printed line's ETA with all the cores comes before
//   the end, give or take the second to which it is printed; where the
//   team had its cores, its ETA at the share got holds the end as well, so
//   that the end lies within each line's span. Beside other work a member
//   that finishes hands its share to the other, which the estimate at the
//   share got cannot know, and other work that grows later takes more than
//   the share got so far: there the upper end is not a bound.
// Measured here (Intel Xeon VM): the replay within 0.3 to 1.1 % free; beside a
// whole run of the benchmark, which took half of each core, the estimate
// at the share got lay 10 to 13 % of the run beyond the end, the ETA with
// all the cores before it.
TEST_F(Watch, TheEstimateMeetsTheRunsOwnEnd) {
    const factorize::Range range{SMOOTH_FIRST, SMOOTH_LAST};
    ProcessOptions options = watch({"--interval", "0.25", "--range",
                                    std::to_string(SMOOTH_FIRST) + ".." + std::to_string(SMOOTH_LAST), log(), "--",
                                    SMOOTH_RANGE_PROGRAM});
    options.env["OMP_NUM_THREADS"] = "2";
    const ProcessResult result = run_process(options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const nlohmann::json r = nlohmann::json::parse(read_file(record()));
    const nlohmann::json& timeline = r["timeline"];
    const std::vector<double> arrived = timeline["arrived_ms"].get<std::vector<double>>();
    ASSERT_EQ(arrived.size(), range.count());
    const double banner = timeline["banner_ms"].get<double>() / 1000, end = arrived.back() / 1000;
    const double run = end - banner;

    const nlohmann::json& team = r["time_account"]["team"];
    const double taken = team["waiting_for_other_processes_seconds"].get<double>() +
                         team["throttled_seconds"].get<double>() + team["stolen_seconds"].get<double>();
    const bool had_its_cores = taken <= 0.03 * team["total_seconds"].get<double>();
    int printed = 0;
    for (const ProgressLine& line : progress_lines(result.err)) {
        if (line.eta < 0 || line.elapsed - banner < run / 3 || line.elapsed >= end) continue;
        const double all_cores = line.eta_all_cores < 0 ? line.eta : line.eta_all_cores;
        // No run ends sooner than all its cores allow, whatever else runs.
        EXPECT_GE(end, line.elapsed + all_cores - 1.5) << "at " << line.elapsed << " s of " << end << " s";
        // The share got so far holds the end only while it stays: beside a
        // second CI run that started its build halfway, the end fell 2.5 to
        // 3.5 s beyond it in a run of 29 s.
        if (had_its_cores) {
            EXPECT_LE(end, line.elapsed + line.eta + 1.5) << "at " << line.elapsed << " s of " << end << " s";
        }
        ++printed;
    }
    EXPECT_GE(printed, 3) << result.err;
    if (!had_its_cores) return;  // judged by the printed lines alone
    const std::vector<std::string> lines = split_lines(read_file(log()));
    ASSERT_GE(lines.size(), arrived.size() + 1);
    factorize::Verifier verifier(range);
    const factorize::RangeCost costs(range);
    factorize::ProgressTracker tracker(costs, factorize::Dividers{2, 1, 1});
    verifier.feed(lines[0] + "\n");
    tracker.update(verifier.result(), banner);
    size_t next = 0;
    double worst = 0, worst_at = 0;
    for (double now = banner + 0.1; now < end; now += 0.1) {
        for (; next < arrived.size() && arrived[next] / 1000 <= now; ++next) {
            verifier.feed(lines[next + 1] + "\n");
            tracker.update(verifier.result(), arrived[next] / 1000);
        }
        if (now - banner < run / 3) continue;
        const factorize::Progress p = tracker.progress(now);
        ASSERT_TRUE(p.eta) << "at " << now << " s";
        const double off = (now + *p.eta - end) / run;
        if (std::fabs(off) > std::fabs(worst)) worst = off, worst_at = now - banner;
    }
    RecordProperty("worst", std::to_string(worst) + " at " + std::to_string(worst_at) + " s");
    EXPECT_NEAR(worst, 0, 0.03) << "the end as estimated, against the run's, at " << worst_at << " s of " << run << " s";
}

// Output that arrives in pieces, cut inside lines and spread over a while:
// the log must equal the input, and progress must only go forward.
TEST_F(Watch, APieceByPieceFeedIsLoggedByteForByte) {
    const std::string text = made_run(MadeRun{});
    Child child(watch({log(), "--interval", "0.02"}));
    const size_t pieces = 25, piece = text.size() / pieces + 7;  // 7: cuts fall inside lines
    for (size_t at = 0; at < text.size(); at += piece) {
        child.write_stdin(text.substr(at, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets progress lines interleave
    }
    child.close_stdin();
    ProcessResult result = child.wait();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(log()), text);
    EXPECT_NE(result.out.find("slowest member:            1, with 1310199216627"), std::string::npos) << result.out;
    std::vector<ProgressLine> progress = progress_lines(result.err);
    ASSERT_GE(progress.size(), 2u) << result.err;
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].percent, progress[i - 1].percent);
}

TEST_F(Watch, AnEarlyEndIsIncomplete) {
    std::string text = made_run(MadeRun{});
    std::string half = text.substr(0, text.find("\n", text.size() / 2) + 1);
    Child child(watch({log()}));
    child.write_stdin(half);
    ProcessResult result = child.wait();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_file(log()), half);
    const size_t arrived = split_lines(half).size() - 1;  // all but the banner
    EXPECT_NE(result.err.find("incomplete: " + std::to_string(arrived) + " of the 16384 factorization lines arrived"),
              std::string::npos)
        << result.err;
}

// Ctrl-C reaches both ends of the pipe; the watch reads what is still on its
// way and stops, with every byte received in the log.
TEST_F(Watch, AnInterruptKeepsEveryByteReceived) {
    for (bool writer_closes : {true, false}) {
        SCOPED_TRACE(writer_closes ? "the writer stops" : "the writer stays silent");
        std::string text = made_run(MadeRun{});
        std::string part = text.substr(0, 100000);  // ends inside a line
        std::remove(log().c_str());
        std::remove(record().c_str());
        Child child(watch({log()}));
        child.write_stdin(part);
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (read_file(log()).size() < part.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.send_signal(SIGINT);
        if (writer_closes) child.close_stdin();
        EXPECT_TRUE(child.ended_within(10)) << "the watch must stop by itself";
        ProcessResult result = child.wait();
        EXPECT_EQ(result.exit_code, 130) << result.err;
        EXPECT_EQ(read_file(log()), part);
        EXPECT_NE(result.err.find("interrupted; " + log() + " holds every byte received (100000 bytes)"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("incomplete"), std::string::npos);
    }
}

TEST_F(Watch, RefusesToOverwriteALogUnlessForced) {
    FILE* f = fopen(log().c_str(), "w");
    fputs("an earlier run\n", f);
    fclose(f);
    ProcessResult refused = run_process(watch({log()}));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("exists already"), std::string::npos);
    EXPECT_EQ(read_file(log()), "an earlier run\n");

    Child forced(watch({"--force", log()}));
    forced.write_stdin(made_run(MadeRun{}));
    EXPECT_EQ(forced.wait().exit_code, 0);
    EXPECT_EQ(read_file(log()), made_run(MadeRun{}));
}

// The benchmark started by the watch itself: a test build of 100 numbers.
TEST_F(Watch, RunsTheBenchmarkUnderAPseudoTerminal) {
    ProcessOptions options = watch({"--range", "0..99", log(), "--", SMALL_RANGE_PROGRAM});
    options.env["OMP_NUM_THREADS"] = "3";
    ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string text = read_file(log());
    EXPECT_EQ(split_lines(text).size(), 103u);
    EXPECT_EQ(text.find('\r'), std::string::npos) << "the terminal must pass bytes unchanged";
    EXPECT_NE(result.out.find("team size:                 3"), std::string::npos) << result.out;
}

TEST_F(Watch, TheCommandSeesATerminalAndItsFailureCounts) {
    struct {
        const char* context;
        std::vector<std::string> command;
        int exit_code;
        const char* err;
        const char* log;
    } const cases[] = {
        {"standard output is a terminal, bytes untranslated", {"/bin/sh", "-c", "test -t 1 && printf 'a\\nb\\n'"}, 1,
         "incomplete", "a\nb\n"},
        {"a failing command fails the watch", {"/bin/sh", "-c", "exit 3"}, 1, "exited with status 3", ""},
        {"a command that cannot start", {"/nonexistent/benchmark"}, 2, "cannot run /nonexistent/benchmark", ""},
    };
    for (const auto& c : cases) {
        std::remove(log().c_str());
        std::remove(record().c_str());
        std::vector<std::string> args = {log(), "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        ProcessResult result = run_process(watch(args));
        EXPECT_EQ(result.exit_code, c.exit_code) << c.context << "\n" << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.context << "\n" << result.err;
        EXPECT_EQ(read_file(log()), c.log) << c.context;
        if (c.exit_code == 2) {
            EXPECT_FALSE(std::ifstream(log()).good()) << c.context << ": nothing ran, so no log is left";
            EXPECT_FALSE(std::ifstream(record()).good()) << c.context << ": nor an empty record";
        }
    }
}

// Returns the elapsed seconds the benchmark printed in its log, or nothing.
std::optional<double> printed_elapsed(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("\nElapsed time: ([0-9.]+) seconds\n"))) return std::nullopt;
    return std::stod(m[1]);
}

// One CPU's ticks from /proc/stat, as the test reads them.
struct CpuTicks {
    double total = 0, steal = 0;
    // Returns the share of the ticks since before that the hypervisor took.
    double steal_share_since(const CpuTicks& before) const {
        return total > before.total ? (steal - before.steal) / (total - before.total) : 0;
    }
};

CpuTicks cpu_ticks(int cpu) {
    std::ifstream stat("/proc/stat");
    const std::string name = "cpu" + std::to_string(cpu);
    std::string line;
    CpuTicks ticks;
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first != name) continue;
        // user nice system idle iowait irq softirq steal (guest and
        // guest_nice are within user and nice already)
        double value = 0;
        for (int i = 0; i < 8 && fields >> value; ++i) {
            ticks.total += value;
            if (i == 7) ticks.steal = value;
        }
    }
    return ticks;
}

// CPU 0's ticks over the benchmark's own life as its log shows it, read by
// a thread of the test: from the first byte the benchmark wrote to its
// last line, the same stretch over which watch reads the hypervisor's
// share. Polled every 2 ms, so the two stretches differ by a few ms at
// each end, well under a tick.
class TicksAlongTheLog {
  public:
    explicit TicksAlongTheLog(std::string log) : log_(std::move(log)), poller_([this] { poll(); }) {}
    ~TicksAlongTheLog() { stop(); }
    // Ends the polling; returns whether both ends were seen.
    bool stop() {
        done_ = true;
        if (poller_.joinable()) poller_.join();
        return started_ && ended_;
    }
    CpuTicks first, last;

  private:
    void poll() {
        while (!done_ && !ended_) {
            const std::string text = read_file(log_);
            if (!started_ && !text.empty()) first = cpu_ticks(0), started_ = true;
            if (started_ && text.find("\nElapsed time: ") != std::string::npos && text.back() == '\n')
                last = cpu_ticks(0), ended_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string log_;
    std::atomic<bool> done_ {false};
    bool started_ = false, ended_ = false;
    std::thread poller_;
};

// The record of a guided run: the binary by its hash and build, the
// affinity that taskset gave, a timeline entry for each line, and the
// pre-flight's warning about that affinity. The timed range lasts about a
// second on one CPU: the benchmark must still be there when watch reads
// which OpenMP runtime it loaded, however loaded the machine.
TEST_F(Watch, TheRecordSaysHowTheRunWasMade) {
    const std::string kTimedRange = std::to_string(TIMED_FIRST) + ".." + std::to_string(TIMED_LAST);
    const uint64_t kTimedCount = TIMED_LAST - TIMED_FIRST + 1;
    const std::string taskset = find_program("taskset");
    if (taskset.empty()) FACTORIZE_SKIP() << "taskset is not installed: apt-get install util-linux";
    ProcessOptions options = watch({});
    options.argv = {taskset, "-c", "0", CHECK_PROGRAM, "watch", "--range", kTimedRange, log(), "--", TIMED_RANGE_PROGRAM};
    options.env["OMP_NUM_THREADS"] = "2";
    TicksAlongTheLog cpu0(log());
    ProcessResult result = run_process(options);
    const bool cpu0_seen = cpu0.stop();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("pre-flight: warning: a team of 2 on 1 CPUs it may use"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("record: " + record()), std::string::npos) << result.err;
    nlohmann::json r = nlohmann::json::parse(read_file(record()));
    EXPECT_EQ(r["schema_version"], 1);
    EXPECT_EQ(r["status"], "valid");
    EXPECT_EQ(r["result"]["numbers_done"], kTimedCount);

    const nlohmann::json& build = r["build"];
    EXPECT_EQ(build["known"], true) << build.dump();
    const std::string sha = run_process({find_program("sha256sum"), TIMED_RANGE_PROGRAM}).out.substr(0, 64);
    EXPECT_EQ(build["binary_sha256"], sha);
    std::string version = run_process({CXX_COMPILER, "-dumpfullversion"}).out;
    version.erase(version.find_last_not_of("\n") + 1);
    EXPECT_EQ(build["compiler_version"], version);
    EXPECT_EQ(build["compiler_id"], "GNU");
    EXPECT_NE(build["compile_flags"].get<std::string>().find("-DFIRST_NUMBER=" + std::to_string(TIMED_FIRST)), std::string::npos) << build.dump();
    EXPECT_NE(build["openmp_library"].get<std::string>().find("libgomp"), std::string::npos);
    EXPECT_EQ(r["command"]["openmp_library_loaded"], build["openmp_library"]);

    EXPECT_EQ(r["host"]["cpu_affinity"], nlohmann::json::array({0}));
    EXPECT_EQ(r["host"]["omp_environment"]["OMP_NUM_THREADS"], "2");
    EXPECT_FALSE(r["host"].contains("hostname")) << "only when asked for";

    const nlohmann::json& timeline = r["timeline"];
    ASSERT_EQ(timeline["number"].size(), kTimedCount);
    std::vector<uint64_t> numbers = timeline["number"].get<std::vector<uint64_t>>();
    std::sort(numbers.begin(), numbers.end());
    for (uint64_t n = 0; n < kTimedCount; ++n) EXPECT_EQ(numbers[n], TIMED_FIRST + n);
    for (const auto& member : timeline["member"]) EXPECT_TRUE(member == 0 || member == 1);
    std::vector<double> arrived = timeline["arrived_ms"].get<std::vector<double>>();
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_GE(arrived.front(), timeline["banner_ms"].get<double>() - 0.1);
    EXPECT_GT(r["clock"]["before"]["hz"].get<double>(), 0);
    EXPECT_GT(r["clock"]["after"]["hz"].get<double>(), 0);

    // Two members on one CPU share its divider, so the one core made every
    // remainder test of the run in the time the benchmark printed: that is
    // the wall clock's figure. The divider's figure comes from the CPU time
    // the members got, and alone on the CPU the two agree.
    EXPECT_EQ(r["host"]["topology"]["allowed"]["cores"], 1);
    const nlohmann::json& per_core = r["per_core"];
    EXPECT_EQ(per_core["cores"], 1);
    EXPECT_EQ(per_core["threads_per_core"], 1);
    EXPECT_NE(per_core["how_known"].get<std::string>().find("1 core x 1 thread"), std::string::npos) << per_core.dump();
    EXPECT_EQ(per_core["source"], "cpu time") << r["time_account"].dump();
    const std::optional<double> printed = printed_elapsed(read_file(log()));
    ASSERT_TRUE(printed) << read_file(log());
    const double all_tests = r["result"]["total_remainder_tests"].get<double>();
    const double wall_clock = per_core["wall_clock_sustained_rate"].get<double>();
    EXPECT_NEAR(wall_clock, all_tests / *printed, 1e-6 * wall_clock)
        << "every test on one core over the benchmark's own elapsed time";
    // The kernel counts the CPU time the team got; the model assumes the
    // whole CPU. Alone on it they agree; beside other tests the wall
    // clock's figure falls and the CPU time's does not.
    EXPECT_GT(per_core["sustained_rate"].get<double>() / wall_clock, 0.95)
        << "one CPU's time, counted by the kernel or by the model";
    // The cycles are what the test's own loop of divisions takes on this
    // CPU, just after the run, each division timed between two timings of
    // the test's own chain; on a machine so loaded that the clock is
    // misread, a figure below the divider's floor is flagged instead. A
    // loop timed once against a clock timed once, seconds apart, is no
    // reference on a VM whose host moves the clock: a clean clone's CI read
    // 8.85 cycles so on an Intel Xeon (10 published) while the record said
    // 9.88. The bound is 10 % and what the record's own clock interval
    // allows beyond it. Measured here (Intel Xeon VM, six runs, three of
    // them beside a loop on CPU 0): the record's 9.75 to 10.21 cycles, the
    // loop's 9.91 to 10.08, the one over the other 0.97 to 1.03.
    const std::optional<double> loop_cycles = own_cycles();
    ASSERT_TRUE(loop_cycles) << "x86-64 has the chain and divq";
    if (r["clock"]["cycles_per_remainder_test"].is_null()) {
        EXPECT_GT(r["clock"]["impossible_cycles"].get<double>(), 0) << r["clock"].dump();
        EXPECT_FALSE(per_core["impossible"].empty());
    } else {
        double clock_spread = 0;
        for (const char* when : {"before", "after"}) {
            const nlohmann::json& c = r["clock"][when];
            clock_spread = std::max(clock_spread, (c["high_hz"].get<double>() - c["low_hz"].get<double>()) /
                                                      (2 * c["hz"].get<double>()));
        }
        RecordProperty("cycles", r["clock"]["cycles_per_remainder_test"].dump() + " in the record, " +
                                     std::to_string(*loop_cycles) + " by the test's loop");
        EXPECT_NEAR(r["clock"]["cycles_per_remainder_test"].get<double>() / *loop_cycles, 1, 0.10 + clock_spread)
            << "the record's cycles against the test's own loop's " << *loop_cycles << "; " << r["clock"].dump();
    }
    // What the hypervisor took of CPU 0 over the benchmark's life, as the
    // test read /proc/stat along its log; the figure per CPU second got is
    // the wall clock's figure over what the hypervisor left. Read around
    // watch's whole command instead, whose clock timings and start-up fall
    // outside the benchmark's stretch, the share is another: 10.2 % there
    // against watch's 6.9 % along the run, on a host that took more around
    // it. Each of the test's two readings falls within a tick or so of
    // watch's (later on a busy machine, whose poller waits for a CPU),
    // hence three ticks of the stretch and 1 %; a steal read from another
    // column, another CPU or not at all is off by far more wherever the
    // host takes any. Measured here (Intel Xeon VM): no steal in eleven
    // runs, six of them beside two busy loops; both read 0.
    ASSERT_TRUE(cpu0_seen) << "the test saw the benchmark's first byte and its last line";
    const double steal = per_core["steal_share"].get<double>();
    const double ticks = cpu0.last.total - cpu0.first.total;
    const double test_steal = cpu0.last.steal_share_since(cpu0.first);
    RecordProperty("steal", std::to_string(steal) + " by watch, " + std::to_string(test_steal) + " by the test over " +
                                std::to_string(ticks) + " ticks");
    const double apart = 3 / std::max(ticks, 1.0) + 0.01;
    EXPECT_NEAR(steal, test_steal, apart) << ticks << " ticks of CPU 0";
    EXPECT_EQ(timeline["steal"]["sample_ms"].size(), timeline["steal"]["share"].size());
    EXPECT_NEAR(per_core["sustained_rate_per_cpu_second"].get<double>(), all_tests / *printed / (1 - test_steal),
                apart / ((1 - test_steal) * (1 - test_steal)) * wall_clock);
    // While both members were busy each had at most about half the CPU,
    // as the kernel counted it (less when other work shared it).
    const std::vector<double> shares = timeline["per_core_rate"]["sample_share"].get<std::vector<double>>();
    ASSERT_FALSE(shares.empty());
    EXPECT_LE(shares.front(), 0.55);
    EXPECT_GT(shares.front(), 0.05);
}

// A binary is matched to its build by its bytes alone: a copy is still
// known; a changed binary is unknown, with the reason, never guessed.
TEST_F(Watch, TheBuildIsMatchedByHashNeverGuessed) {
    const std::string original = read_file(SMALL_RANGE_PROGRAM);
    const std::string description = read_file(std::string(SMALL_RANGE_PROGRAM) + ".build.json");
    ASSERT_FALSE(original.empty());
    ASSERT_FALSE(description.empty());
    struct {
        const char* context;
        std::string bytes;
        bool with_description;
        bool known;
        const char* why;
    } const cases[] = {
        {"a copy, moved away from its build", original, false, true, ""},
        {"changed after its build", original + std::string(1, '\0'), true, false, "describes another build"},
        {"changed, with no description", original + std::string(1, '\0'), false, false, "no build of this project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        std::remove(log().c_str());
        std::remove(record().c_str());
        const std::string binary = dir_ + "/copy_of_benchmark";
        std::remove((binary + ".build.json").c_str());
        FILE* f = fopen(binary.c_str(), "wb");
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        chmod(binary.c_str(), 0755);
        if (c.with_description) {
            f = fopen((binary + ".build.json").c_str(), "wb");
            fwrite(description.data(), 1, description.size(), f);
            fclose(f);
        }
        ProcessResult result = run_process(watch({"--range", "0..99", log(), "--", binary}));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        nlohmann::json build = nlohmann::json::parse(read_file(record()))["build"];
        EXPECT_EQ(build["known"], c.known) << build.dump();
        EXPECT_EQ(build["binary_path"], binary);
        if (!c.known) {
            EXPECT_NE(build["why_unknown"].get<std::string>().find(c.why), std::string::npos) << build.dump();
            EXPECT_FALSE(build.contains("compiler_version")) << "nothing from another build";
            EXPECT_NE(result.err.find("pre-flight: warning: the binary's build is unknown"), std::string::npos);
        }
    }
}

TEST_F(Watch, TheRecordGoesWhereAskedAndIsNeverOverwritten) {
    const std::string chosen = dir_ + "/chosen.json";
    ProcessResult first = run_process(
        watch({"--range", "0..99", "--record", chosen, "--hostname", log(), "--", SMALL_RANGE_PROGRAM}));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    nlohmann::json r = nlohmann::json::parse(read_file(chosen));
    EXPECT_TRUE(r["host"]["hostname"].is_string());
    EXPECT_TRUE(read_file(record()).empty()) << "no record at the default place";

    std::remove(log().c_str());
    ProcessResult again = run_process(watch({"--range", "0..99", "--record", chosen, log(), "--", SMALL_RANGE_PROGRAM}));
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_NE(again.err.find(chosen + " exists already"), std::string::npos) << again.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(chosen)), r) << "the earlier record is untouched";
    EXPECT_FALSE(std::ifstream(log()).good()) << "the log it had created is removed again";
}

}  // namespace
