// Files that appear whole or not at all, never replacing what exists unless
// asked; records read back only up to their bound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include "record/record_file.hpp"
#include "record/record_view.hpp"
#include "run/files.hpp"
#include "run/process.hpp"
#include "support/process.hpp"

namespace {

using namespace factorize;
using testing_support::make_temp_dir;
using testing_support::read_file;
namespace fs = std::filesystem;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(WholeFile, AppearsWholeAndReplacesOnlyWhenAsked) {
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/record.json";
    struct {
        const char* context;
        bool exists_before;
        bool replace;
        std::string error;     // "" for success
        std::string left;      // what the file holds afterwards
    } const cases[] = {
        {"a new file", false, false, "", "new"},
        {"an existing file, not to be replaced", true, false, path + " exists already", "old"},
        {"an existing file, replaced when asked", true, true, "", "new"},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.exists_before) write_text(path, "old");
        EXPECT_EQ(write_whole_file(path, "new", c.replace), c.error) << c.context;
        EXPECT_EQ(read_file(path), c.left) << c.context;
        EXPECT_EQ(entries(dir), 1u) << c.context << ": no temporary file is left beside it";
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "readable by others, as files people share are";
}

TEST(WholeFile, LeavesNothingWhereItCannotWrite) {
    const std::string dir = make_temp_dir();
    EXPECT_NE(write_whole_file(dir + "/missing/record.json", "x", false), "");
    EXPECT_EQ(entries(dir), 0u);
}

TEST(WholeFile, SaysBeforehandWhetherAFileCanBeMade) {
    const std::string dir = make_temp_dir();
    write_text(dir + "/taken.json", "{}");
    EXPECT_EQ(check_creatable(dir + "/free.json", false), "");
    EXPECT_EQ(check_creatable(dir + "/taken.json", false), dir + "/taken.json exists already");
    EXPECT_EQ(check_creatable(dir + "/taken.json", true), "");
    // Replacing renames over the name: never over a device, a link or a directory.
    EXPECT_EQ(check_creatable(dir, true), dir + " is not a regular file");
    EXPECT_EQ(check_creatable("/dev/null", true), "/dev/null is not a regular file");
    EXPECT_EQ(check_creatable(dir + "/missing/x.json", false),
              "cannot create " + dir + "/missing/x.json: its directory " + dir + "/missing does not exist");
    EXPECT_EQ(write_whole_file("/dev/null", "x", true), "/dev/null is not a regular file");
    EXPECT_NE(check_creatable(dir + "/missing/free.json", false).find("cannot create"), std::string::npos);
}

TEST(RecordFile, IsReadOnlyUpToItsBound) {
    const std::string dir = make_temp_dir();
    const std::string record =
        R"({"schema_version": 1, "status": "valid", "result": {"valid": true, "first_number": 0, "last_number": 99}})";
    write_text(dir + "/small.json", record);
    // The same record padded past the bound with white space: still JSON,
    // but refused unread.
    write_text(dir + "/large.json", record + std::string(kMaxRecordBytes, ' '));
    LoadedRecord loaded;
    EXPECT_EQ(read_record(dir + "/small.json", false, loaded), "");
    EXPECT_EQ(loaded.range().last, 99u);
    EXPECT_NE(read_record(dir + "/large.json", false, loaded).find("larger than"), std::string::npos);
    EXPECT_EQ(read_record(dir + "/absent.json", false, loaded), "cannot be read: No such file or directory");
}

// A file whose size is known to be too large is not read at all: a 200 MiB
// file (sparse: no disk, no memory to make) leaves the peak memory where it
// was, where reading up to the bound would take 64 MiB.
TEST(RecordFile, IsRefusedByItsSizeUnread) {
    const std::string dir = make_temp_dir(), path = dir + "/huge.json";
    write_text(path, "{\"schema_version\": 1}");
    ASSERT_EQ(truncate(path.c_str(), off_t{200} << 20), 0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    LoadedRecord loaded;
    EXPECT_EQ(read_record(path, false, loaded), "not a record: larger than " + std::to_string(kMaxRecordBytes) + " bytes");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kilobytes more at the peak";
}

}  // namespace

// A program whose answer is read: its output, bounded; nothing when it
// fails; and one that does not answer in time is killed, not waited for.
// Read for its view alone (fleet, report), a record gives the view the
// whole document gives, from simdjson or, where simdjson refuses the
// bytes, from the general parser; and the series no view needs are left out.
TEST(RecordFile, ReadForItsViewGivesTheWholeDocumentsView) {
    const std::string fixtures = std::string(FIXTURES_DIR) + "/records/";
    const std::string dir = make_temp_dir();
    // Not UTF-8 in a string: simdjson refuses it, and so does the general
    // parser, with its own message.
    std::ofstream(dir + "/not_utf8.json") << "{\"schema_version\":1,\"host\":{\"cpu_model\":\"\xff\"}}";
    struct {
        std::string file;
        bool loads;
    } const cases[] = {
        {fixtures + "accounted_run.json", true},      // a run with its time account
        {fixtures + "throttled_run.json", true},      // under a quota
        {fixtures + "gcc_team2.json", true},          // before the time account
        {fixtures + "timed_run.json", true},          // before the per-core section
        {fixtures + "hostile.json", true},            // markup and control characters
        {std::string(SOURCE_DIR) + "/docs/records/gcc-team2.json", true},  // a whole run
        {fixtures + "not_json.txt", false},
        {fixtures + "truncated.json", false},
        {dir + "/not_utf8.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LoadedRecord whole, lean;
        const std::string why_whole = read_record(c.file, true, whole);
        const std::string why_lean = read_record(c.file, true, lean, Reading::kViewsOnly);
        EXPECT_EQ(why_lean, why_whole) << "the same answer, or the same refusal";
        EXPECT_EQ(why_lean.empty(), c.loads) << why_lean;
        if (!c.loads) continue;
        const RecordView &a = whole.view, &b = lean.view;
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.range.first, b.range.first);
        EXPECT_EQ(a.range.last, b.range.last);
        EXPECT_EQ(a.team, b.team);
        EXPECT_EQ(a.divider_rate, b.divider_rate);
        EXPECT_EQ(a.divider_cycles, b.divider_cycles);
        EXPECT_EQ(a.whole_run_rate, b.whole_run_rate);
        EXPECT_EQ(a.wall_clock_rate, b.wall_clock_rate);
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_EQ(a.by_cpu_time, b.by_cpu_time);
        EXPECT_EQ(a.predicted_finish_seconds, b.predicted_finish_seconds);
        EXPECT_EQ(a.account.has_value(), b.account.has_value());
        if (a.account && b.account) {
            EXPECT_EQ(a.account->team_seconds, b.account->team_seconds);
        }
        EXPECT_EQ(a.node, b.node);
        EXPECT_EQ(a.build, b.build);
        EXPECT_EQ(a.end_unix_seconds, b.end_unix_seconds);
        EXPECT_EQ(group_value(whole.document, "host.cpu_model"), group_value(lean.document, "host.cpu_model"));
        const auto* timeline = lean.document.contains("timeline") ? &lean.document["timeline"] : nullptr;
        if (timeline && timeline->is_object()) {
            EXPECT_FALSE(timeline->contains("number")) << "the timeline's columns are left out";
            EXPECT_FALSE(timeline->contains("arrived_ms"));
        }
    }
}

TEST(ProgramOutput, IsReadBoundedAndInTime) {
    struct {
        const char* context;
        const char* script;
        size_t max_bytes;
        std::optional<std::string> expected;
    } const cases[] = {
        {"an answer", "echo slurm 22.05.8", 100, "slurm 22.05.8\n"},
        {"an answer cut at its bound", "printf 0123456789", 4, "0123"},
        {"a failure", "echo half; exit 3", 100, std::nullopt},
        {"no answer in time", "exec sleep 30", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(program_output({"/bin/sh", "-c", c.script}, c.max_bytes, 0.5), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "not waited for";
    }
}
