// factorize_check plot on fixture records: valid SVG and PNG pictures of the
// stated size that hold the titles and series they promise; a record without
// a timeline gives what it can and says why; a hostile or incomplete record
// gives a message and no file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "present/plot.hpp"
#include "record/record_file.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
using namespace factorize;

const std::string kRecords = std::string(FIXTURES_DIR) + "/records/";

class Plot : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessResult probe = run_process({"/bin/sh", "-c", "/usr/bin/python3 -c 'import matplotlib'"});
        if (probe.exit_code != 0) FACTORIZE_SKIP() << "Debian's python3-matplotlib is not installed: apt-get install python3-matplotlib (tools/install-prerequisites.sh pictures)";
        dir_ = make_temp_dir();
    }
    ProcessResult plot(std::vector<std::string> args) const {
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "plot", "--out", dir_};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        // python3 on PATH may lack matplotlib: the command must find the one that has it.
        options.env = {{"PATH", "/nonexistent:/usr/bin:/bin"}};
        options.unset_env = {"FACTORIZE_PYTHON"};
        return run_process(options);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

// Returns a PNG's width and height from its header, or {0, 0}.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto word = [&](size_t at) {
        return uint32_t{static_cast<unsigned char>(bytes[at])} << 24 | uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
               uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8 | uint32_t{static_cast<unsigned char>(bytes[at + 3])};
    };
    return {word(16), word(20)};
}

void expect_picture(const std::string& dir, const std::string& stem, const std::vector<std::string>& texts) {
    SCOPED_TRACE(stem);
    std::pair<uint32_t, uint32_t> size = png_size(read_file(dir + "/" + stem + ".png"));
    EXPECT_EQ(size.first, 1200u);
    EXPECT_EQ(size.second, 675u);
    const std::string svg = read_file(dir + "/" + stem + ".svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos) << "a whole SVG";
    for (const std::string& text : texts) EXPECT_NE(svg.find(text), std::string::npos) << text;
}

TEST_F(Plot, DrawsARunsProgressAndRate) {
    ProcessResult result = plot({kRecords + "timed_run.json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"timed_run-progress.png", "timed_run-progress.svg",
                                                 "timed_run-rate.png", "timed_run-rate.svg"}));
    expect_picture(dir_, "timed_run-progress",
                   {"Progress of each member: timed_run, team of 2", "member 0", "member 1", "predicted: cost model",
                    "member's finish", "remainder tests done", "time since the start (seconds)"});
    expect_picture(dir_, "timed_run-rate",
                   {"Per-core division rate over the run", "smoothed", "median", "per-core rate (10^8 remainder tests/s)"});
    // A record from before the time account says why it has no time picture,
    // with what was drawn: no fault, so standard error stays quiet.
    EXPECT_NE(result.out.find("no time picture of timed_run: the record has no time account"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
}

// Returns the heights, in the SVG's units, of the bars filled with colour,
// in the order drawn: each a path of four corners.
std::vector<double> bar_heights(const std::string& svg, const std::string& colour) {
    std::vector<double> heights;
    const std::regex bar("<path d=\"M [0-9.]+ ([0-9.]+) \\s*L [0-9.]+ [0-9.]+ \\s*L [0-9.]+ ([0-9.]+) \\s*L [0-9.]+ "
                         "[0-9.]+ \\s*z\\s*\"[^>]*style=\"fill: " + colour + "\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), bar), end; it != end; ++it)
        heights.push_back(std::stod((*it)[1]) - std::stod((*it)[2]));
    return heights;
}

// Loads a fixture record, changed by edit.
LoadedRecord fixture(const std::string& name, const std::function<void(nlohmann::json&)>& edit = nullptr);

TEST_F(Plot, ComparesSeveralRunsByWhatDiffers) {
    ProcessResult result = plot({kRecords + "gcc_team2.json", kRecords + "clang_team2.json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    expect_picture(dir_, "comparison",
                   {"Comparison of 2 runs", "GCC 12.2", "Clang 14.0", "Cycles per remainder test"});
    // What both share is not in the labels: the same OpenMP runtime, the
    // same host; and no label is cut short.
    const std::string svg = read_file(dir_ + "/comparison.svg");
    // The bars draw the figures handed over, not just titles: each record's
    // bar (its colour) is as tall, against the other's, as its rate, and
    // on the right as its cycles.
    const std::vector<double> first = bar_heights(svg, "#0072b2"), second = bar_heights(svg, "#e69f00");
    ASSERT_EQ(first.size(), 2u) << "a rate bar and a cycles bar of each record";
    ASSERT_EQ(second.size(), 2u);
    const nlohmann::json given =
        plot_figures({fixture("gcc_team2.json"), fixture("clang_team2.json")}, DrawRequest{})["records"];
    EXPECT_NEAR(first[0] / second[0],
                given[0]["divider"]["rate"].get<double>() / given[1]["divider"]["rate"].get<double>(), 0.002);
    EXPECT_NEAR(first[1] / second[1],
                given[0]["divider"]["cycles"].get<double>() / given[1]["divider"]["cycles"].get<double>(), 0.002);
    EXPECT_EQ(svg.find("libgomp"), std::string::npos);
    EXPECT_EQ(svg.find("..."), std::string::npos);
    // Fixture records have no timeline entries: their own pictures are
    // explained, once for both, not drawn.
    EXPECT_NE(result.out.find("no progress picture of gcc_team2, clang_team2: the timeline is empty"),
              std::string::npos)
        << result.out;
}

// The picture draws what factorize_check worked out, with the same rule as
// compare: a record made before per-core figures were kept, with a team
// larger than its cores, has no per-core rate, and the script does not
// pass its per-member rate off as one.
TEST_F(Plot, TheComparisonDrawsOnlyWhatCompareWorkedOut) {
    const std::string dir = make_temp_dir();
    for (const char* name : {"gcc_team2.json", "gcc_team4.json"}) {
        nlohmann::json r = nlohmann::json::parse(read_file(kRecords + name));
        r.erase("per_core");
        std::ofstream(dir + "/" + name) << r.dump();
    }
    ProcessResult result = plot({dir + "/gcc_team2.json", dir + "/gcc_team4.json"});
    EXPECT_NE(result.out.find("no comparison picture: gcc_team4 has no per-core rate"), std::string::npos)
        << result.out;
    EXPECT_TRUE(read_file(dir_ + "/comparison.svg").empty());
    EXPECT_EQ(files(), std::vector<std::string>{}) << "the figures handed to the script are not left behind";
}

LoadedRecord fixture(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json r = nlohmann::json::parse(read_file(kRecords + name));
    if (edit) edit(r);
    LoadedRecord loaded;
    EXPECT_EQ(load_record(kRecords + name, r.dump(), true, loaded), "") << name;
    return loaded;
}

// Everything a picture shows beside the record's own series is worked out
// here, once, by the rules compare uses.
TEST(PlotFigures, HoldWhatThePicturesShow) {
    const auto without_per_core = [](nlohmann::json& r) { r.erase("per_core"); };
    DrawRequest request;
    request.plan = PlanPicture{Range{1999999999, 2000016382}, 2, 5e8, {{2, 2600, 0.99}}};
    const nlohmann::json figures = plot_figures({fixture("gcc_team2.json", without_per_core),
                                                 fixture("gcc_team4.json", without_per_core),
                                                 fixture("other_range.json")},
                                                request);
    ASSERT_EQ(figures["records"].size(), 3u) << figures.dump();
    const nlohmann::json& team2 = figures["records"][0];
    const nlohmann::json& team4 = figures["records"][1];
    EXPECT_GT(team2["divider"]["rate"].get<double>(), 0) << "team 2 on 2 cores: its per-member rate is per core";
    EXPECT_TRUE(team4["divider"]["rate"].is_null()) << "team 4 on 2 cores: no per-core rate, " << team4.dump();
    EXPECT_TRUE(team4["divider"]["cycles"].is_null()) << team4.dump();
    EXPECT_EQ(team2["label"], "team 2,\nOMP_NUM_THREADS=2") << team2.dump();
    EXPECT_EQ(team2["stem"], "gcc_team2");
    EXPECT_EQ(team2["title"], "gcc_team2, team of 2, AMD EPYC") << team2.dump();
    EXPECT_TRUE(figures["comparison"].get<bool>());
    // The plan's points are the runs of its range only.
    ASSERT_EQ(figures["plan"]["points"].size(), 2u) << figures.dump();
    EXPECT_EQ(figures["plan"]["points"][1]["team"], 4);
}

// The cost model's line of progress: the record's predicted finish where
// it has one, else the member's block at the median per-core rate after
// the banner, else at the sustained rate per member; none without a block.
TEST(PlotFigures, PredictTheMembersFinish) {
    struct {
        const char* context;
        nlohmann::json timeline;
        double sustained;
        std::vector<nlohmann::json> finishes;
        nlohmann::json model_rate;
    } const cases[] = {
        {"the record's own prediction", {{"banner_ms", 500}, {"member_block_tests", {1e9, 2e9}},
                                         {"member_predicted_finish_ms", {3000, 4000}},
                                         {"per_core_rate", {{"median", 1e9}}}},
         5e8, {3.0, 4.0}, 1e9},
        {"the block at the median rate, after the banner", {{"banner_ms", 500}, {"member_block_tests", {1e9, 2e9}},
                                                            {"per_core_rate", {{"median", 1e9}}}},
         5e8, {1.5, 2.5}, 1e9},
        {"no median: the sustained rate per member", {{"banner_ms", 0}, {"member_block_tests", {1e9, 0}}},
         5e8, {2.0, nullptr}, 5e8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        LoadedRecord r = fixture("timed_run.json", [&](nlohmann::json& record) {
            for (const char* key : {"banner_ms", "member_block_tests", "member_predicted_finish_ms", "per_core_rate"})
                record["timeline"].erase(key);
            record["timeline"].update(c.timeline);
            record["result"]["sustained_remainder_tests_per_second"] = c.sustained;
        });
        const nlohmann::json given = plot_figures({r}, DrawRequest{})["records"][0]["progress"];
        EXPECT_EQ(given["model_rate"], c.model_rate) << given.dump();
        ASSERT_EQ(given["members"].size(), c.finishes.size()) << given.dump();
        for (size_t m = 0; m < c.finishes.size(); ++m)
            EXPECT_EQ(given["members"][m]["predicted_end"], c.finishes[m]) << "member " << m;
    }
}

TEST_F(Plot, DrawsThePlanWithMeasuredRuns) {
    ProcessResult result = plot({"--plan", "--rate", "5e8", kRecords + "gcc_team2.json", kRecords + "gcc_team4.json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    expect_picture(dir_, "plan", {"Plan: predicted time against team size (2 CPUs", "predicted elapsed time",
                                  "measured runs", "split efficiency (%)", "team size (members)"});
}

// A made record of a team of 256: the pictures draw the members' spread (the
// first to finish, the median, the slowest, marked) instead of 256 entries.
TEST_F(Plot, ManyMembersAreDrawnAsTheirSpread) {
    constexpr int kTeam = 256, kNumbers = 4;
    nlohmann::json number = nlohmann::json::array(), arrived = nlohmann::json::array(), member = nlohmann::json::array(),
                   tests = nlohmann::json::array(), blocks = nlohmann::json::array(), finish = nlohmann::json::array();
    nlohmann::json sample_ms = nlohmann::json::array(), sample_member = nlohmann::json::array(),
                   sample_rate = nlohmann::json::array();
    for (int m = 0; m < kTeam; ++m) {
        // Members 16, 33, ... 254 are the slowest; of equals, the last is named.
        const double speed = 1.0 + (m % 17) / 40.0;
        for (int k = 1; k <= kNumbers; ++k) {
            const double ms = 100 + k * 1000 * speed;
            number.push_back(1999999999 + m * kNumbers + k - 1);
            arrived.push_back(ms);
            member.push_back(m);
            tests.push_back(100000000);
            sample_ms.push_back(ms);
            sample_member.push_back(m);
            sample_rate.push_back(1e8 / speed);
        }
        blocks.push_back(uint64_t{100000000} * kNumbers);
        finish.push_back(100 + kNumbers * 1000);
    }
    nlohmann::json record = {
        {"schema_version", 1}, {"status", "valid"}, {"made_by", "factorize_check watch"},
        {"result", {{"valid", true}, {"first_number", 1999999999}, {"last_number", 1999999999 + kTeam * kNumbers - 1},
                    {"team", kTeam}}},
        {"host", {{"cpu_model", "a made server"}}},
        {"timeline", {{"banner_ms", 100}, {"number", number}, {"arrived_ms", arrived}, {"member", member},
                      {"remainder_tests", tests}, {"member_block_tests", blocks},
                      {"member_predicted_finish_ms", finish},
                      {"per_core_rate", {{"median", 1e8}, {"sample_ms", sample_ms}, {"sample_member", sample_member},
                                         {"sample_rate", sample_rate}}}}}};
    const std::string path = dir_ + "/team256.json";
    std::ofstream(path) << record.dump();
    ProcessResult result = plot({path});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    expect_picture(dir_, "team256-progress",
                   {"team of 256", "each of 256 members", "first to finish: member 0", "median finish: member",
                    "slowest: member 254", "slowest (member 254)"});
    expect_picture(dir_, "team256-rate", {"numbers of 256 members", "smoothed"});
    const std::string svg = read_file(dir_ + "/team256-progress.svg");
    EXPECT_EQ(svg.find("member 200<"), std::string::npos) << "no legend entry for each member";
}

// The plan's rate is the records' median per-core rate: of two records, the
// mean of the two, not the faster one's. plan.json is replaced whole.
TEST_F(Plot, ThePlanTakesTheRecordsMedianRate) {
    for (int time = 0; time < 2; ++time) {
        ProcessResult result = plot({"--plan", kRecords + "gcc_team2.json", kRecords + "clang_team2.json"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        nlohmann::json plan = nlohmann::json::parse(read_file(dir_ + "/plan.json"), nullptr, false);
        ASSERT_TRUE(plan.is_object()) << "plan.json is whole, drawing " << time + 1;
        EXPECT_DOUBLE_EQ(plan["division_rate"].get<double>(), (504e6 + 625e6) / 2);
        EXPECT_EQ(plan["division_rate_source"], "given");
    }
}

TEST_F(Plot, ARecordWithoutATimelineGivesWhatItCan) {
    ProcessResult result = plot({kRecords + "verified.json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("no progress picture of verified: the record has no timeline"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("no rate picture of verified"), std::string::npos) << result.out;
    EXPECT_TRUE(files().empty());
}

TEST_F(Plot, AHostileOrIncompleteRecordGivesAMessageAndNoFile) {
    struct {
        const char* file;
        const char* says;
    } const cases[] = {
        {"not_json.txt", "not a record: not JSON; no picture made of it"},
        {"truncated.json", "not a record: not JSON"},
        {"future_schema.json", "unknown schema version 2"},
        {"hostile.json", "no progress picture of hostile: the record has no timeline.number"},
    };
    for (const auto& c : cases) {
        ProcessResult result = plot({kRecords + c.file});
        EXPECT_NE(result.exit_code, -1) << c.file;
        EXPECT_NE((result.err + result.out).find(c.says), std::string::npos) << c.file << "\n" << result.err;
        EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << c.file << "\n" << result.err;
        EXPECT_TRUE(files().empty()) << c.file;
    }
}

// plot draws side by side only what compare sets side by side, and says
// why not in compare's words; a missing --out is made.
TEST_F(Plot, RefusesWhatCompareRefusesAndMakesItsDirectory) {
    nlohmann::json screen = nlohmann::json::parse(read_file(kRecords + "gcc_team2.json"));
    screen["made_by"] = "factorize_check screen";
    const std::string made = make_temp_dir();
    std::ofstream(made + "/screen.json") << screen.dump();
    struct {
        const char* context;
        std::vector<std::string> records;
        std::string says;
    } const cases[] = {
        {"two ranges", {kRecords + "gcc_team2.json", kRecords + "other_range.json"}, "other_range.json: a different range: 0..99, not 1999999999..2000016382"},
        {"a screen against a run", {kRecords + "gcc_team2.json", made + "/screen.json"},
         "screen.json is a screen and " + kRecords + "gcc_team2.json a run of the benchmark; set screens against screens and runs against runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        ProcessResult drawn = plot(c.records);
        EXPECT_EQ(drawn.exit_code, 2) << drawn.out;
        EXPECT_NE(drawn.err.find(c.says), std::string::npos) << drawn.err;
        std::vector<std::string> args = {CHECK_PROGRAM, "compare"};
        args.insert(args.end(), c.records.begin(), c.records.end());
        EXPECT_NE(run_process(args).err.find(c.says), std::string::npos) << "compare says the same";
        EXPECT_TRUE(files().empty());
    }
    const std::string missing = made + "/pictures/of/today";
    ProcessOptions options;
    options.argv = {CHECK_PROGRAM, "plot", "--out", missing, kRecords + "gcc_team2.json", kRecords + "clang_team2.json"};
    options.env = {{"PATH", "/nonexistent:/usr/bin:/bin"}};
    options.unset_env = {"FACTORIZE_PYTHON"};
    ProcessResult made_dir = run_process(options);
    EXPECT_EQ(made_dir.exit_code, 0) << made_dir.err;
    EXPECT_FALSE(read_file(missing + "/comparison.svg").empty());
}

// Many records: the comparison's labels lie slanted on one line each, so
// that none covers another.
TEST_F(Plot, ManyRecordsKeepTheirLabelsApart) {
    const std::string made = make_temp_dir();
    std::vector<std::string> records;
    for (int i = 0; i < 12; ++i) {
        nlohmann::json r = nlohmann::json::parse(read_file(kRecords + "gcc_team2.json"));
        r["host"]["omp_environment"] = {{"OMP_NUM_THREADS", "2"}, {"OMP_PLACES", "run" + std::to_string(i)}};
        records.push_back(made + "/r" + std::to_string(i) + ".json");
        std::ofstream(records.back()) << r.dump();
    }
    ProcessResult drawn = plot(records);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    const std::string svg = read_file(dir_ + "/comparison.svg");
    EXPECT_NE(svg.find("OMP_PLACES=run11"), std::string::npos);
    EXPECT_NE(svg.find("rotate(-40"), std::string::npos) << "the labels are slanted";
}

// A guided run draws itself at the end; without matplotlib it prints the
// one command that would.
TEST_F(Plot, AGuidedRunDrawsItselfOrSaysHow) {
    struct {
        const char* context;
        const char* python;  // FACTORIZE_PYTHON, or "" for the search
        bool drawn;
    } const cases[] = {
        {"matplotlib installed", "", true},
        {"no interpreter with matplotlib", "/nonexistent/python3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const std::string dir = make_temp_dir();
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "watch", "--range", "100000000..100000039", dir + "/run.log", "--",
                        TIMED_RANGE_PROGRAM};
        options.env = {{"PATH", "/nonexistent:/usr/bin:/bin"}};
        if (*c.python) options.env["FACTORIZE_PYTHON"] = c.python;
        else options.unset_env = {"FACTORIZE_PYTHON"};
        ProcessResult result = run_process(options);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The rate picture needs numbers that took 200 ms or more, which a
        // short run on a fast machine may not have; the progress is always there.
        const bool drawn = !read_file(dir + "/run-progress.png").empty() && !read_file(dir + "/run-progress.svg").empty();
        EXPECT_EQ(drawn, c.drawn) << result.err;
        // Where each member's time went, and the team's, from its account.
        if (c.drawn)
            expect_picture(dir, "run-time", {"Where the time went: run, team of", "dividing (on a CPU)", "team (mean)",
                                             "member 0", "the span"});
        if (!c.drawn) {
            EXPECT_NE(result.err.find("then run: factorize_check plot " + dir + "/run.json --out " + dir),
                      std::string::npos)
                << result.err;
        }
    }
}

}  // namespace
