// The fleet's store of views against the records it came from: a fleet read
// through the store says what one read record by record says, byte for byte,
// however its records changed in between (added, rewritten, touched,
// truncated, removed); a store of another version, or no database at all,
// is never read; writers at once never corrupt it, and one that holds it
// keeps the others waiting only a few seconds; a results directory that
// cannot be written has its store on local disk, said where.
//
// The fleets are made from a real record: twelve nodes binned apart as
// processors of one model are, each date's run with noise of its own, one
// node that lost 10 % on its last date.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "store/view_store.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
using namespace factorize;

const char* const kDates[] = {"2026-10-13", "2026-11-13", "2026-12-13"};
constexpr int kNodes = 12;

// Returns node n's natural factor: binned a few per cent apart.
double binned(int n) { return 1 + 0.03 * std::sin(1.7 * n + 0.3); }

// Returns the record of node n on date d: the fixture's samples scaled by
// its binning, a noise of that run's own, and a loss of 10 % for node 5 on
// the last date.
nlohmann::json made_record(const nlohmann::json& base, int n, int d) {
    nlohmann::json r = base;
    const double factor = binned(n) * (1 + 0.004 * std::sin(3.1 * n + 7.3 * d)) * (n == 5 && d == 2 ? 0.9 : 1.0);
    size_t i = 0;
    for (auto& rate : r["timeline"]["per_core_rate"]["sample_rate"])
        rate = rate.get<double>() * factor * (1 + 0.002 * std::sin(0.9 * static_cast<double>(i++) + n));
    r["host"]["end_utc"] = std::string(kDates[d]) + "T12:00:00Z";
    r["host"]["slurm"] = {{"node_name", "cn" + std::to_string(10 + n)}};
    return r;
}

// Writes the made fleet into dir: a record a node and date, a log beside.
void write_fleet(const std::string& dir) {
    const nlohmann::json base =
        nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/accounted_run.json"));
    for (int n = 0; n < kNodes; ++n)
        for (int d = 0; d < 3; ++d)
            std::ofstream(dir + "/cn" + std::to_string(10 + n) + "-" + kDates[d] + ".json") << made_record(base, n, d).dump();
    std::ofstream(dir + "/cn10.log") << "a log beside the records\n";
}

// Returns what fleet says of dir: with the store, or record by record.
ProcessResult fleet(const std::vector<std::string>& args, bool store = true) {
    std::vector<std::string> argv = {CHECK_PROGRAM, "fleet"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!store) argv.push_back("--no-store");
    return run_process(argv);
}

// Returns standard error without the store's own line: what it read into
// itself is its own to say.
std::string without_store_lines(const std::string& err) {
    std::string kept;
    for (const std::string& line : split_lines(err))
        if (line.find("store of views") == std::string::npos) kept += line + "\n";
    return kept;
}

// Expects fleet with the store to say what it says without, byte for byte.
void expect_same_as_records(const std::vector<std::string>& args, const std::string& context) {
    SCOPED_TRACE(context);
    const ProcessResult records = fleet(args, false);
    const ProcessResult stored = fleet(args, true);
    EXPECT_EQ(stored.exit_code, records.exit_code) << stored.err;
    EXPECT_EQ(stored.out, records.out);
    EXPECT_EQ(without_store_lines(stored.err), records.err);
}

// Runs sql on the database at path; returns false with a failure where it fails.
bool sql(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char* error = nullptr;
    ok = ok && sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << statement << ": " << (error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

// Returns the one text value sql gives on the database at path.
std::string sql_value(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    std::string value;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
}

std::string store_of(const std::string& dir) { return dir + "/" + kStoreFileName; }

TEST(ViewStore, AFleetReadThroughItSaysWhatItsRecordsSay) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const std::string fixtures = make_temp_dir();
    for (const auto& entry : std::filesystem::directory_iterator(std::string(FIXTURES_DIR) + "/records"))
        if (entry.path().filename() != "other_range.json")
            std::filesystem::copy_file(entry.path(), fixtures + "/" + entry.path().filename().string());
    // The store is built by the first call and read by the second: both as
    // the records say.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "the store built" : "the store read");
        struct {
            const char* context;
            std::vector<std::string> args;
        } const cases[] = {
            {"text", {dir}},
            {"json", {dir, "--format", "json"}},
            {"csv", {dir, "--format", "csv"}},
            {"markdown", {dir, "--format", "markdown"}},
            {"prometheus", {dir, "--format", "prometheus"}},
            {"since a date", {dir, "--since", "2026-11-20"}},
            {"grouped by another field", {dir, "--group-by", "host.kernel_release", "--format", "json"}},
            {"a window of dates", {dir, "--from", "2026-10-01", "--to", "2026-11-30", "--format", "json"}},
            {"a window with nothing in it", {dir, "--from", "2027-01-01"}},
            {"one node's history", {dir, "--node", "cn15"}},
            {"one node's history as JSON", {dir, "--node", "cn15", "--format", "json", "--since", "2026-11-13"}},
            {"a node of no record", {dir, "--node", "cn99"}},
            // The fixtures: records that are no records, invalid runs.
            {"the fixtures", {fixtures}},
            {"the fixtures, invalid runs too", {fixtures, "--include-invalid", "--format", "json"}},
            {"a file named as well", {fixtures, std::string(FIXTURES_DIR) + "/records/other_range.json"}},
        };
        for (const auto& c : cases) expect_same_as_records(c.args, c.context);
    }
    ASSERT_TRUE(std::filesystem::exists(store_of(dir)));
    const ProcessResult again = fleet({dir});
    EXPECT_EQ(again.err.find("store of views"), std::string::npos) << "nothing new, nothing said: " << again.err;
    // The slow node is found through the store as through the records.
    const nlohmann::json table = nlohmann::json::parse(fleet({dir, "--format", "json"}).out);
    EXPECT_EQ(table["nodes"][0]["node"], "cn15");
    EXPECT_TRUE(table["nodes"][0]["flagged"].get<bool>());
    EXPECT_FALSE(table["nodes"][1]["flagged"].get<bool>()) << "healthy nodes binned apart are not flagged";
}

TEST(ViewStore, FollowsItsRecordsAsTheyChange) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const nlohmann::json base =
        nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/accounted_run.json"));
    ASSERT_EQ(fleet({dir}).exit_code, 1);
    const std::string one = dir + "/cn11-2026-12-13.json";
    struct {
        const char* context;
        std::function<void()> change;
        std::string said;  // in what the store says, or "" for nothing
    } const cases[] = {
        {"a record added", [&] { std::ofstream(dir + "/cn30.json") << made_record(base, 20, 2).dump(); },
         "1 record read into the store of views"},
        {"a record rewritten: now the slow one",
         [&] {
             nlohmann::json r = made_record(base, 1, 2);
             for (auto& rate : r["timeline"]["per_core_rate"]["sample_rate"]) rate = rate.get<double>() * 0.8;
             std::ofstream(one) << r.dump();
         },
         "1 record read into the store of views"},
        {"a record touched, its bytes the same",
         [&] {
             const auto later = std::filesystem::last_write_time(one) + std::chrono::seconds(5);
             std::filesystem::last_write_time(one, later);
         },
         ""},
        {"a record cut short", [&] { std::filesystem::resize_file(one, std::filesystem::file_size(one) / 2); },
         "1 record read into the store of views"},
        {"a record removed", [&] { std::filesystem::remove(dir + "/cn30.json"); },
         "0 records read into the store of views at " + store_of(dir) + ", 1 view of records gone dropped"},
        {"nothing changed", [] {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        c.change();
        const ProcessResult stored = fleet({dir, "--format", "json"});
        if (!c.said.empty()) EXPECT_NE(stored.err.find(c.said), std::string::npos) << stored.err;
        else EXPECT_EQ(stored.err.find("store of views"), std::string::npos) << stored.err;
        const ProcessResult records = fleet({dir, "--format", "json"}, false);
        EXPECT_EQ(stored.out, records.out);
        EXPECT_EQ(without_store_lines(stored.err), records.err);
    }
    const nlohmann::json table = nlohmann::json::parse(fleet({dir, "--format", "json"}).out);
    EXPECT_EQ(table["nodes"][0]["node"], "cn15") << "the rewritten record was cut short: cn11's December is gone";
}

TEST(ViewStore, AStoreOfAnotherVersionOrNoneIsNeverRead) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const std::string expected = fleet({dir, "--format", "json"}, false).out;
    ASSERT_EQ(fleet({dir}).exit_code, 1);
    ASSERT_EQ(sql_value(store_of(dir), "SELECT value FROM meta WHERE key = 'version'"), store_version());
    // Views of another version, wrong for this one: emptied, not read.
    ASSERT_TRUE(sql(store_of(dir), "UPDATE meta SET value = 'factorize_check 0.9' WHERE key = 'version'; "
                                   "UPDATE views SET divider = 1, node = 'elsewhere'"));
    const ProcessResult remade = fleet({dir, "--format", "json"});
    EXPECT_EQ(remade.out, expected);
    EXPECT_NE(remade.err.find("36 records read into the store of views"), std::string::npos) << remade.err;
    EXPECT_EQ(sql_value(store_of(dir), "SELECT value FROM meta WHERE key = 'version'"), store_version());
    // A file that is no database in the store's place: left alone, said,
    // and every record read.
    std::filesystem::remove(store_of(dir));
    std::filesystem::remove(store_of(dir) + "-wal");
    std::filesystem::remove(store_of(dir) + "-shm");
    std::ofstream(store_of(dir)) << std::string(8192, 'x');
    const ProcessResult garbage = fleet({dir, "--format", "json"});
    EXPECT_EQ(garbage.exit_code, 1);
    EXPECT_EQ(garbage.out, expected);
    EXPECT_NE(garbage.err.find("not a store of views (not an SQLite database): every record read instead"),
              std::string::npos)
        << garbage.err;
    EXPECT_EQ(read_file(store_of(dir)), std::string(8192, 'x')) << "what is not ours is not written over";
}

TEST(ViewStore, WritersAtOnceNeverCorruptItAndAHeldLockDelaysOnlySeconds) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const std::string expected = fleet({dir, "--format", "json"}, false).out;
    // Four calls at once build the same store: each answers in full.
    std::vector<std::unique_ptr<Child>> calls;
    for (int i = 0; i < 4; ++i) {
        ProcessOptions options;
        options.argv = {CHECK_PROGRAM, "fleet", dir, "--format", "json"};
        calls.push_back(std::make_unique<Child>(options));
    }
    for (auto& call : calls) {
        const ProcessResult r = call->wait();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    EXPECT_EQ(sql_value(store_of(dir), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql_value(store_of(dir), "SELECT COUNT(*) FROM views"), std::to_string(kNodes * 3));
    // Another writer holds the store while a record is new: fleet waits its
    // few seconds, says so and reads its records instead; then, the lock
    // gone, reads the new record into the store.
    std::ofstream(dir + "/cn40.json")
        << made_record(nlohmann::json::parse(read_file(std::string(FIXTURES_DIR) + "/records/accounted_run.json")), 30, 2)
               .dump();
    const std::string now = fleet({dir, "--format", "json"}, false).out;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store_of(dir).c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const ProcessResult held = fleet({dir, "--format", "json"});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_FALSE(held.timed_out);
    EXPECT_EQ(held.out, now);
    EXPECT_NE(held.err.find("another call kept it busy for more than 5 s: every record read instead"), std::string::npos)
        << held.err;
    const ProcessResult free = fleet({dir, "--format", "json"});
    EXPECT_EQ(free.out, now);
    EXPECT_NE(free.err.find("1 record read into the store of views"), std::string::npos) << free.err;
}

TEST(ViewStore, AResultsDirectoryThatCannotBeWrittenHasItsStoreOnLocalDisk) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const std::string cache = make_temp_dir();
    const std::string expected = fleet({dir}, false).out;
    std::vector<std::string> argv = {CHECK_PROGRAM, "fleet", dir};
    if (geteuid() == 0) {
        // Root writes anywhere: the call is made as nobody, for whom the
        // results directory is read-only and the cache its own.
        const std::string setpriv = find_program("setpriv");
        if (setpriv.empty()) FACTORIZE_SKIP() << "setpriv is not installed: apt-get install util-linux";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
        argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    }
    ProcessOptions options;
    options.argv = argv;
    options.env = {{"XDG_CACHE_HOME", cache}};
    for (int call = 0; call < 2; ++call) {
        Child child(options);
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_NE(r.err.find(dir + " cannot be written (Permission denied): its views are kept on local disk at " +
                             cache + "/factorize_check/views-"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("records read into") == std::string::npos, call == 1) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(store_of(dir)));
    chmod(dir.c_str(), 0755);
    if (geteuid() != 0) return;
    // A results directory all may write, and a store in it another user
    // made (root's, 0644 as its umask leaves it): nobody's is on local disk.
    ASSERT_EQ(fleet({dir}).exit_code, 1);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(store_of(dir).c_str(), 0644), 0);
    Child child(options);
    const ProcessResult r = child.wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find(store_of(dir) + " cannot be written (Permission denied): its views are kept on local disk at " +
                         cache + "/factorize_check/views-"),
              std::string::npos)
        << r.err;
    chmod(dir.c_str(), 0755);
}

TEST(ViewStore, ItsPlaceIsBesideTheRecordsWhereTheirLocksCanBeTrusted) {
    struct {
        int64_t f_type;
        const char* name;  // "" for a local file system
    } const kinds[] = {
        {0x6969, "NFS"}, {0xFF534D42, "CIFS"}, {0x0BD00BD0, "Lustre"}, {0x47504653, "GPFS"}, {0x65735546, "FUSE"},
        {0xEF53, ""},    {0x58465342, ""},      {0x01021994, ""},       {0x9123683E, ""},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.f_type);
        EXPECT_EQ(unlocked_file_system(k.f_type).value_or(""), k.name);
    }
    const std::string dir = make_temp_dir();
    struct {
        const char* context;
        std::vector<std::string> names;
        std::string asked;
        std::string path;
    } const places[] = {
        {"beside the first directory named", {dir + "/a.json", dir}, "", dir + "/" + kStoreFileName},
        {"where asked", {dir}, "/elsewhere/views.sqlite", "/elsewhere/views.sqlite"},
        {"records named one by one keep none", {dir + "/a.json"}, "", ""},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.context);
        const StorePlace place = store_place(p.names, p.asked, "/cache");
        EXPECT_EQ(place.path, p.path);
        EXPECT_EQ(place.note, "");
    }
}

// A node's history: each date's divider with its interval, and its change
// against the first date, which the made factors say.
TEST(FleetHistory, ANodesHistoryGivesEachDateWithItsInterval) {
    const std::string dir = make_temp_dir();
    write_fleet(dir);
    const ProcessResult result = fleet({dir, "--node", "cn15", "--format", "json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const nlohmann::json history = nlohmann::json::parse(result.out);
    EXPECT_EQ(history["since"], "2026-10-13");
    ASSERT_EQ(history["dates"].size(), 3u);
    for (int d = 0; d < 3; ++d) {
        SCOPED_TRACE(kDates[d]);
        const nlohmann::json& date = history["dates"][d];
        EXPECT_EQ(date["date"], kDates[d]);
        EXPECT_LE(date["low"].get<double>(), date["divider"].get<double>());
        EXPECT_GE(date["high"].get<double>(), date["divider"].get<double>());
    }
    // November against October: the run's own noise, no loss; December: 10 %.
    const double noise = (1 + 0.004 * std::sin(3.1 * 5 + 7.3)) / (1 + 0.004 * std::sin(3.1 * 5));
    EXPECT_NEAR(history["dates"][1]["change"].get<double>(), noise - 1, 0.001);
    const double december = 0.9 * (1 + 0.004 * std::sin(3.1 * 5 + 14.6)) / (1 + 0.004 * std::sin(3.1 * 5));
    EXPECT_NEAR(history["dates"][2]["change"].get<double>(), december - 1, 0.001);
    EXPECT_LT(history["dates"][2]["change_high"].get<double>(), -0.05) << "the loss shown by its interval";
    // Drawn, the picture says December's change as the test made it.
    if (run_process({"/bin/sh", "-c", "/usr/bin/python3 -c 'import matplotlib'"}).exit_code == 0) {
        const std::string pictures = dir + "/pictures";
        const ProcessResult drawn = fleet({dir, "--node", "cn15", "--out", pictures});
        ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
        EXPECT_NE(drawn.err.find("fleet: " + pictures + "/node-history.png"), std::string::npos) << drawn.err;
        const std::string svg = read_file(pictures + "/node-history.svg");
        std::smatch title;
        ASSERT_TRUE(std::regex_search(svg, title, std::regex("cn15: its divider by date[\\s\\S]*?2026-12-13 against "
                                                             "2026-10-13: ([-+][0-9.]+) %")))
            << svg.substr(0, 2000);
        EXPECT_NEAR(std::stod(title[1]), 100 * (december - 1), 0.06);
        EXPECT_EQ(fleet({dir, "--node", "cn15", "--drain"}).exit_code, 2) << "a history drains nothing";
    } else if (getenv("CI")) {
        ADD_FAILURE() << "python3-matplotlib is needed in CI";
    }
    // The fleet between October and November: cn15 was not slow then.
    const nlohmann::json autumn =
        nlohmann::json::parse(fleet({dir, "--from", "2026-10-01", "--to", "2026-11-30", "--format", "json"}).out);
    for (const nlohmann::json& node : autumn["nodes"]) {
        EXPECT_FALSE(node["flagged"].get<bool>()) << node;
        EXPECT_EQ(node["runs"], 2) << node;
    }
}

}  // namespace
