#include "store/view_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "host/sha256.hpp"
#include "record/record.hpp"
#include "run/interrupts.hpp"
#include "text/format.hpp"

#ifndef FACTORIZE_VERSION
#define FACTORIZE_VERSION "unknown"
#endif

namespace factorize {
namespace {

// How long a call waits for another's write before it reads its records
// without the store: long enough for any one transaction, which is short.
constexpr int kWaitMilliseconds = 5000;
// The views written in one transaction: a writer holds the lock for
// milliseconds at a time, however many records are new.
constexpr size_t kViewsPerTransaction = 256;
// A file whose modification time lay this close to the moment it was read
// may have changed again within the time's granularity: it is hashed again
// at the next call rather than trusted on its size and time.
constexpr int64_t kStillNanoseconds = 2'000'000'000;
// Records are read on this many threads at most.
constexpr size_t kStoreReaders = 8;

struct StoreError : std::runtime_error {
    int code;
    StoreError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
};

// Runs sql that returns no rows the caller needs.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        const std::string what = error ? error : sqlite3_errstr(code);
        sqlite3_free(error);
        throw StoreError(code, what);
    }
}

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (const int code = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); code != SQLITE_OK)
            throw StoreError(code, sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, int64_t value) { return check(sqlite3_bind_int64(s_, i, value)); }
    Statement& bind(int i, const std::string& value) {
        return check(sqlite3_bind_text(s_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    }
    Statement& bind(int i, const std::optional<std::string>& value) {
        return value ? bind(i, *value) : check(sqlite3_bind_null(s_, i));
    }
    Statement& bind(int i, const std::optional<double>& value) {
        return value ? check(sqlite3_bind_double(s_, i, *value)) : check(sqlite3_bind_null(s_, i));
    }
    Statement& bind_real(int i, double value) { return check(sqlite3_bind_double(s_, i, value)); }
    Statement& bind_blob(int i, const std::vector<double>& values) {
        if (values.empty()) return check(sqlite3_bind_null(s_, i));
        return check(sqlite3_bind_blob(s_, i, values.data(), static_cast<int>(values.size() * sizeof(double)),
                                       SQLITE_TRANSIENT));
    }

    // Steps once: true with a row to read, false when done.
    bool step() {
        const int code = sqlite3_step(s_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        throw StoreError(code, sqlite3_errmsg(db_));
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

    bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    bool blob(int c) const { return sqlite3_column_type(s_, c) == SQLITE_BLOB; }
    int64_t integer(int c) const { return sqlite3_column_int64(s_, c); }
    double real(int c) const { return sqlite3_column_double(s_, c); }
    std::optional<double> maybe_real(int c) const { return null(c) ? std::nullopt : std::optional<double>(real(c)); }
    std::string text(int c) const {
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }
    std::optional<std::string> maybe_text(int c) const { return null(c) ? std::nullopt : std::optional(text(c)); }
    std::vector<double> doubles(int c) const {
        const void* blob = sqlite3_column_blob(s_, c);
        const size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, c)) / sizeof(double);
        std::vector<double> values(n);
        if (n) std::memcpy(values.data(), blob, n * sizeof(double));
        return values;
    }

private:
    Statement& check(int code) {
        if (code != SQLITE_OK) throw StoreError(code, sqlite3_errmsg(db_));
        return *this;
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// A write transaction, taken at once (so that two writers never deadlock
// on an upgrade) and rolled back unless committed.
class Writing {
public:
    explicit Writing(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Writing() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db_, "COMMIT");
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS views(
  path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, checked_ns INTEGER NOT NULL,
  hash TEXT NOT NULL, refusal TEXT NOT NULL, invalid TEXT NOT NULL,
  node TEXT, screen INTEGER, first INTEGER, last INTEGER, team INTEGER, end_unix REAL,
  divider REAL, cpu_time INTEGER, wall_clock REAL, clock REAL, clock_low REAL, clock_high REAL,
  vendor TEXT, build TEXT, brief TEXT, quota TEXT, account BLOB);
CREATE INDEX IF NOT EXISTS views_by_node ON views(node);
CREATE TABLE IF NOT EXISTS samples(path TEXT PRIMARY KEY, rates BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS groups(path TEXT NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(path, field)) WITHOUT ROWID;
)";

// The columns a view is read back from, in this order; its samples (kept
// apart, so that a search through the views reads a few hundred bytes a
// record, not thousands) where they are joined as s.
constexpr char kViewColumns[] =
    "l.display, v.node, v.screen, v.first, v.last, v.team, v.end_unix, v.divider, v.cpu_time, v.wall_clock, v.clock, "
    "v.clock_low, v.clock_high, v.vendor, v.build, v.brief, v.quota, v.account, ";
constexpr char kViewColumnsAfterSamples[] = ", g.value, l.idx, l.key";

// The records a reader takes: read as records, and valid unless invalid
// ones are asked for (?1).
constexpr char kTaken[] = "v.refusal = '' AND (?1 OR v.invalid = '')";

// Returns what is said of a failure of the store.
std::string said(const StoreError& e) {
    if (e.code == SQLITE_BUSY) return "another call kept it busy for more than " + std::to_string(kWaitMilliseconds / 1000) + " s";
    if (e.code == SQLITE_NOTADB) return "not a store of views (not an SQLite database)";
    return e.what();
}

// Returns the version of the views a store holds; nothing for a store
// not made yet.
std::optional<std::string> version_of(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'version'", -1, &s, nullptr) != SQLITE_OK) {
        const int code = sqlite3_errcode(db);
        sqlite3_finalize(s);
        if (code == SQLITE_BUSY || code == SQLITE_NOTADB) throw StoreError(code, sqlite3_errmsg(db));
        return std::nullopt;  // no table of its version: not made yet
    }
    std::optional<std::string> version;
    const int code = sqlite3_step(s);
    if (code == SQLITE_ROW && sqlite3_column_text(s, 0)) version = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    if (code != SQLITE_ROW && code != SQLITE_DONE) throw StoreError(code, sqlite3_errmsg(db));
    return version;
}

int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns a time account as the store keeps it: its CPUs got and its span,
// then each part's CPUs taken and team's seconds in kTimeParts' order, NaN
// for a part the account has not. Read back with a copy, not a parse: a
// year of screens has half a million of them.
std::vector<double> account_values(const AccountCpus& cpus) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values = {cpus.got, cpus.span_seconds};
    for (const TimePart& part : kTimeParts) {
        const auto taken = cpus.taken.find(part.name);
        const auto team = cpus.team_seconds.find(part.name);
        values.push_back(taken == cpus.taken.end() ? none : taken->second);
        values.push_back(team == cpus.team_seconds.end() ? none : team->second);
    }
    return values;
}

std::optional<AccountCpus> account_of(const std::vector<double>& values) {
    if (values.size() != 2 + 2 * std::size(kTimeParts)) return std::nullopt;
    AccountCpus cpus;
    cpus.got = values[0];
    cpus.span_seconds = values[1];
    size_t i = 2;
    for (const TimePart& part : kTimeParts) {
        if (!std::isnan(values[i])) cpus.taken[part.name] = values[i];
        if (!std::isnan(values[i + 1])) cpus.team_seconds[part.name] = values[i + 1];
        i += 2;
    }
    return cpus;
}

// What one stale file gave when it was read: its key and what to write.
struct Fresh {
    size_t idx = 0;
    std::string key;
    int64_t size = 0, mtime_ns = 0, checked_ns = 0;
    std::string stored_hash;  // the hash the store had, or ""
    bool has_group = false;   // the store has its value of the field, or it is no record to group
    std::string unreadable;   // why it could not be read: nothing is written
    std::string hash;
    bool same = false;        // its bytes as the store has them: only its size and time are written
    std::string refusal, invalid, group;
    RecordView view;
};

void read_fresh(Fresh& f, const std::string& field) {
    f.checked_ns = now_nanoseconds();
    std::string bytes;
    const std::string why = read_record_bytes(f.key, bytes);
    if (why.rfind("cannot be read", 0) == 0) {
        f.unreadable = why;
        return;
    }
    f.hash = why.empty() ? sha256_hex(bytes) : "";
    if (!why.empty()) {  // too large to be a record: refused on its size and time
        f.refusal = why;
        return;
    }
    if (f.hash == f.stored_hash && f.has_group) {
        f.same = true;
        return;
    }
    LoadedRecord loaded;
    f.refusal = load_record(f.key, bytes, true, loaded, Reading::kViewsOnly);
    if (!f.refusal.empty()) return;
    f.invalid = why_not_valid(loaded.document);
    f.group = group_value(loaded.document, field);
    f.view = std::move(loaded.view);
}

}  // namespace

std::string store_version() {
    return std::string("factorize_check ") + FACTORIZE_VERSION + ", records " + std::to_string(kRecordSchemaVersion) +
           ", views " + std::to_string(kStoreViewsVersion);
}

std::optional<std::string> unlocked_file_system(int64_t f_type) {
    // statfs(2)'s magic numbers of file systems shared over a network or a
    // cluster, and of FUSE (sshfs and its kind), whose locks SQLite's own
    // documentation warns against.
    static const std::pair<int64_t, const char*> kUnlocked[] = {
        {0x6969, "NFS"},         {0x517B, "SMB"},          {0xFF534D42, "CIFS"},   {0xFE534D42, "SMB2"},
        {0x65735546, "FUSE"},    {0x0BD00BD0, "Lustre"},   {0x47504653, "GPFS"},   {0x01021997, "9P"},
        {0x5346414F, "AFS"},     {0x00C36400, "Ceph"},     {0x19830326, "BeeGFS"}, {0x013111A8, "IBRIX"},
        {0x6B414653, "kAFS"},    {0x73757245, "Coda"},     {0xAAD7AAEA, "PanFS"},  {0x564C, "NCP"},
    };
    for (const auto& [magic, name] : kUnlocked)
        if (f_type == magic) return name;
    return std::nullopt;
}

bool DateWindow::holds(const std::optional<double>& end_unix_seconds) const {
    if (!bounded()) return true;
    const std::string date = utc_date(end_unix_seconds);
    if (date.empty()) return false;
    return (from.empty() || date >= from) && (to.empty() || date <= to);
}

StorePlace store_place(const std::vector<std::string>& names, const std::string& asked, const std::string& cache_root) {
    if (!asked.empty()) return {asked, ""};
    std::string directory;
    for (const std::string& name : names) {
        std::error_code error;
        if (std::filesystem::is_directory(name, error)) {
            directory = name;
            break;
        }
    }
    if (directory.empty()) return {};
    std::string why_not;
    struct statfs fs {};
    if (statfs(directory.c_str(), &fs) == 0)
        if (const std::optional<std::string> kind = unlocked_file_system(static_cast<int64_t>(fs.f_type)))
            why_not = directory + " is on " + *kind + ", whose locks SQLite cannot trust";
    if (why_not.empty() && access(directory.c_str(), W_OK) != 0)
        why_not = directory + " cannot be written (" + strerror(errno) + ")";
    // Another user's store beside the records (an administrator's umask
    // keeps it theirs) cannot be written either, nor its log beside it.
    const std::string beside = (std::filesystem::path(directory) / kStoreFileName).string();
    if (why_not.empty() && access(beside.c_str(), F_OK) == 0 && access(beside.c_str(), W_OK) != 0)
        why_not = beside + " cannot be written (" + strerror(errno) + ")";
    if (why_not.empty()) return {beside, ""};
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(directory, error).lexically_normal().string();
    const std::filesystem::path local =
        std::filesystem::path(cache_root) / "factorize_check" /
        ("views-" + sha256_hex(absolute).substr(0, 16) + ".sqlite");
    return {local.string(), why_not + ": its views are kept on local disk at " + local.string()};
}

ViewStore::ViewStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

ViewStore::~ViewStore() {
    sqlite3_finalize(samples_);
    sqlite3_close_v2(db_);
}

std::unique_ptr<ViewStore> ViewStore::open(const std::string& path, std::string& why) {
    std::error_code error;
    if (const std::filesystem::path parent = std::filesystem::path(path).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent, error);
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        why = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<ViewStore> store(new ViewStore(db, path));
    sqlite3_busy_timeout(db, kWaitMilliseconds);
    try {
        // WAL: readers never wait for a writer, and a writer only for another.
        // Views read through the page cache's own mapping, not copied by
        // a read call each page.
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
                 "PRAGMA cache_size=-65536");
        // The version read without a lock; the store made or emptied under
        // one, the version read again there (another call may have been
        // first).
        if (version_of(db) != store_version()) {
            Writing writing(db);
            exec(db, kSchema);
            if (version_of(db) != store_version()) {
                // Another version's views are not to be read: made anew.
                exec(db, "DROP TABLE views; DROP TABLE groups; DROP TABLE samples;");
                exec(db, kSchema);
                Statement set(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('version', ?1)");
                set.bind(1, store_version()).run();
            }
            writing.commit();
        }
        exec(db,
             "CREATE TEMP TABLE listed(idx INTEGER PRIMARY KEY, key TEXT NOT NULL, display TEXT NOT NULL, "
             "size INTEGER, mtime_ns INTEGER); CREATE INDEX temp.listed_by_key ON listed(key);");
    } catch (const StoreError& e) {
        why = path + ": " + said(e);
        return nullptr;
    }
    return store;
}

std::optional<StoreUpdate> ViewStore::update(const std::vector<ListedName>& listed, const std::string& group_field,
                                             bool include_invalid, std::string& why) {
    field_ = group_field;
    include_invalid_ = include_invalid;
    nodes_.reset();
    StoreUpdate update;
    std::map<size_t, std::string> unreadable;  // by index: why a file could not be read
    try {
        // The files listed, with what stat says of them now.
        exec(db_, "DELETE FROM listed");
        {
            exec(db_, "BEGIN");
            Statement insert(db_, "INSERT INTO listed(idx, key, display, size, mtime_ns) VALUES(?1, ?2, ?3, ?4, ?5)");
            size_t idx = 0;
            for (const ListedName& name : listed)
                for (const std::string& file : name.files) {
                    std::error_code error;
                    const std::string key = std::filesystem::absolute(file, error).lexically_normal().string();
                    struct stat st {};
                    insert.bind(1, static_cast<int64_t>(idx)).bind(2, key).bind(3, file);
                    if (stat(file.c_str(), &st) == 0) {
                        insert.bind(4, static_cast<int64_t>(st.st_size))
                            .bind(5, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
                    } else {
                        unreadable[idx] = "cannot be read: " + std::string(strerror(errno));
                    }
                    insert.run();
                    ++idx;
                }
            exec(db_, "COMMIT");
            update.listed = idx;
        }
        // The files whose view is missing, may be stale, or lacks the field.
        // Only what finds a file is kept of each; its view is read a batch at
        // a time.
        struct Stale {
            size_t idx = 0;
            std::string key, stored_hash;
            int64_t size = 0, mtime_ns = 0;
            bool has_group = false;
        };
        std::vector<Stale> stale;
        {
            Statement query(db_,
                            "SELECT l.idx, l.key, l.size, l.mtime_ns, v.hash, g.path IS NOT NULL OR v.refusal != '' "
                            "FROM listed l LEFT JOIN views v ON v.path = l.key "
                            "LEFT JOIN groups g ON g.path = l.key AND g.field = ?1 "
                            "WHERE l.size IS NOT NULL AND (v.path IS NULL OR v.size != l.size OR "
                            "v.mtime_ns != l.mtime_ns OR v.mtime_ns >= v.checked_ns - ?2 OR "
                            "(g.path IS NULL AND v.refusal = '')) ORDER BY l.idx");
            query.bind(1, group_field).bind(2, kStillNanoseconds);
            while (query.step())
                stale.push_back({static_cast<size_t>(query.integer(0)), query.text(1), query.text(4), query.integer(2),
                                 query.integer(3), query.integer(5) != 0});
        }
        Statement touch(db_, "UPDATE views SET size = ?2, mtime_ns = ?3, checked_ns = ?4 WHERE path = ?1");
        Statement forget(db_, "DELETE FROM groups WHERE path = ?1");
        Statement write(db_,
                        "INSERT OR REPLACE INTO views(path, size, mtime_ns, checked_ns, hash, refusal, invalid, node, "
                        "screen, first, last, team, end_unix, divider, cpu_time, wall_clock, clock, clock_low, "
                        "clock_high, vendor, build, brief, quota, account) VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
                        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)");
        Statement drop_samples(db_, "DELETE FROM samples WHERE path = ?1");
        Statement write_samples(db_, "INSERT INTO samples(path, rates) VALUES(?1, ?2)");
        Statement group(db_, "INSERT OR REPLACE INTO groups(path, field, value) VALUES(?1, ?2, ?3)");
        const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kStoreReaders);
        for (size_t begin = 0; begin < stale.size(); begin += kViewsPerTransaction) {
            throw_if_interrupted();
            const size_t end = std::min(stale.size(), begin + kViewsPerTransaction);
            std::vector<Fresh> batch(end - begin);
            for (size_t i = begin; i < end; ++i) {
                Fresh& f = batch[i - begin];
                f.idx = stale[i].idx;
                f.key = stale[i].key;
                f.size = stale[i].size;
                f.mtime_ns = stale[i].mtime_ns;
                f.stored_hash = stale[i].stored_hash;
                f.has_group = stale[i].has_group;
            }
            auto work = [&](size_t first) {
                for (size_t i = first; i < batch.size(); i += workers) read_fresh(batch[i], group_field);
            };
            std::vector<std::thread> threads;
            for (size_t w = 1; w < workers && w < end - begin; ++w) threads.emplace_back(work, w);
            work(0);
            for (std::thread& t : threads) t.join();
            Writing writing(db_);
            for (Fresh& f : batch) {
                if (!f.unreadable.empty()) {
                    unreadable[f.idx] = f.unreadable;
                    continue;
                }
                if (f.same) {
                    touch.bind(1, f.key).bind(2, f.size).bind(3, f.mtime_ns).bind(4, f.checked_ns).run();
                    ++update.rehashed;
                    continue;
                }
                const RecordView& v = f.view;
                const bool record = f.refusal.empty();
                write.bind(1, f.key).bind(2, f.size).bind(3, f.mtime_ns).bind(4, f.checked_ns).bind(5, f.hash);
                write.bind(6, f.refusal).bind(7, f.invalid);
                if (record) {
                    write.bind(8, v.node).bind(9, int64_t{v.screen});
                    write.bind(10, static_cast<int64_t>(v.range.first)).bind(11, static_cast<int64_t>(v.range.last));
                    if (v.team) write.bind(12, static_cast<int64_t>(*v.team));
                    write.bind(13, v.end_unix_seconds).bind(14, v.divider_rate).bind(15, int64_t{v.by_cpu_time});
                    write.bind(16, v.wall_clock_rate).bind(17, v.clock_hz).bind_real(18, v.clock_low_hz);
                    write.bind_real(19, v.clock_high_hz).bind(20, v.vendor).bind(21, v.build).bind(22, v.build_brief);
                    write.bind(23, v.quota_text);
                    if (v.account) write.bind_blob(24, account_values(*v.account));
                }
                write.run();
                forget.bind(1, f.key).run();
                drop_samples.bind(1, f.key).run();
                if (record && !v.samples.empty()) write_samples.bind(1, f.key).bind_blob(2, v.samples.front()).run();
                if (record) group.bind(1, f.key).bind(2, group_field).bind(3, f.group).run();
                ++update.read;
            }
            writing.commit();
        }
        // Views of records gone: a file not listed now is dropped once it is
        // no longer there (another call may list it still).
        std::vector<std::string> gone;
        {
            Statement query(db_, "SELECT path FROM views WHERE path NOT IN (SELECT key FROM listed WHERE size IS NOT NULL)");
            while (query.step()) {
                const std::string path = query.text(0);
                struct stat st {};
                if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) gone.push_back(path);
            }
        }
        if (!gone.empty()) {
            Writing writing(db_);
            Statement drop(db_, "DELETE FROM views WHERE path = ?1");
            for (const std::string& path : gone) {
                drop.bind(1, path).run();
                forget.bind(1, path).run();
                drop_samples.bind(1, path).run();
            }
            writing.commit();
            update.dropped = gone.size();
        }
        // What is said of the files not taken, in the order they were listed.
        std::map<size_t, std::string> refusals = unreadable;
        {
            Statement query(db_,
                            "SELECT l.idx, v.refusal, v.invalid FROM listed l JOIN views v ON v.path = l.key "
                            "WHERE l.size IS NOT NULL AND (v.refusal != '' OR (?1 = 0 AND v.invalid != ''))");
            query.bind(1, int64_t{include_invalid});
            while (query.step()) {
                const std::string refusal = query.text(1);
                refusals[static_cast<size_t>(query.integer(0))] = refusal.empty() ? query.text(2) : refusal;
            }
        }
        size_t idx = 0;
        for (const ListedName& name : listed) {
            for (const std::string& file : name.files) {
                if (const auto found = refusals.find(idx); found != refusals.end()) {
                    if (name.directory) update.skipped.push_back(file + ": skipped: " + found->second);
                    else update.refused.push_back(file + ": " + found->second);
                }
                ++idx;
            }
            if (const std::string companions = companions_message(name); !companions.empty())
                update.skipped.push_back(companions);
        }
    } catch (const StoreError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        why = path_ + ": " + said(e);
        return std::nullopt;
    }
    return update;
}

namespace {

// Returns the view of a row read with kViewColumns.
StoredRun stored_run(const Statement& row) {
    StoredRun run;
    run.file = row.text(0);
    RecordView& v = run.view;
    v.name = record_name(run.file);
    v.node = row.maybe_text(1);
    v.screen = row.integer(2) != 0;
    v.range.first = static_cast<uint64_t>(row.integer(3));
    v.range.last = static_cast<uint64_t>(row.integer(4));
    if (!row.null(5)) v.team = static_cast<uint64_t>(row.integer(5));
    v.end_unix_seconds = row.maybe_real(6);
    v.divider_rate = row.maybe_real(7);
    v.by_cpu_time = row.integer(8) != 0;
    v.wall_clock_rate = row.maybe_real(9);
    v.clock_hz = row.maybe_real(10);
    v.clock_low_hz = row.real(11);
    v.clock_high_hz = row.real(12);
    v.vendor = row.text(13);
    v.build = row.text(14);
    v.build_brief = row.text(15);
    v.quota_text = row.maybe_text(16);
    if (row.blob(17)) v.account = account_of(row.doubles(17));
    // The samples themselves, or whether the store has them apart.
    if (row.blob(18)) v.samples.push_back(row.doubles(18));
    else v.samples_apart = row.integer(18) != 0;
    run.group = row.text(19);
    run.key = row.text(21);
    return run;
}

// Returns the query of the views taken that where holds, in order; with
// their samples where asked for, else whether the store has them.
std::string select_views(const std::string& where, const std::string& order, bool with_samples = false) {
    return std::string("SELECT ") + kViewColumns + (with_samples ? "s.rates" : "s.path IS NOT NULL") +
           kViewColumnsAfterSamples +
           " FROM listed l JOIN views v ON v.path = l.key JOIN groups g ON g.path = l.key AND g.field = ?2 " +
           "LEFT JOIN samples s ON s.path = l.key WHERE " + kTaken +
           " AND l.size IS NOT NULL AND " + where + " ORDER BY " + order;
}

}  // namespace

void ViewStore::load_samples(std::vector<StoredRun*> runs) {
    if (!samples_ && sqlite3_prepare_v2(db_, "SELECT rates FROM samples WHERE path = ?1", -1, &samples_, nullptr) != SQLITE_OK)
        return;  // the runs keep their means: a figure without its interval
    for (StoredRun* run : runs) {
        if (!run->view.samples_apart) continue;
        sqlite3_bind_text(samples_, 1, run->key.data(), static_cast<int>(run->key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(samples_) == SQLITE_ROW) {
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(samples_, 0)) / sizeof(double);
            std::vector<double> values(n);
            if (n) std::memcpy(values.data(), sqlite3_column_blob(samples_, 0), n * sizeof(double));
            run->view.samples = {std::move(values)};
            run->view.samples_apart = false;
        }
        sqlite3_reset(samples_);
    }
}

std::string ViewStore::check_comparable() {
    Statement first(db_, select_views("1", "l.idx LIMIT 1").c_str());
    first.bind(1, int64_t{include_invalid_}).bind(2, field_);
    if (!first.step()) return "";
    const StoredRun front = stored_run(first);
    screens_ = front.view.screen;
    // One pass says whether the records are all alike; which one is not
    // is looked for only where one is not.
    {
        Statement alike(db_, (std::string("SELECT MIN(v.screen) = MAX(v.screen) AND MIN(v.first) = MAX(v.first) AND "
                                          "MIN(v.last) = MAX(v.last) FROM listed l JOIN views v ON v.path = l.key "
                                          "JOIN groups g ON g.path = l.key AND g.field = ?2 WHERE ") +
                                 kTaken + " AND l.size IS NOT NULL")
                                    .c_str());
        alike.bind(1, int64_t{include_invalid_}).bind(2, field_);
        if (alike.step() && alike.integer(0) == 1) return "";
    }
    Statement other_kind(db_, select_views("v.screen != ?3", "l.idx LIMIT 1").c_str());
    other_kind.bind(1, int64_t{include_invalid_}).bind(2, field_).bind(3, int64_t{front.view.screen});
    if (other_kind.step()) {
        const StoredRun r = stored_run(other_kind);
        return r.view.screen ? screen_beside_run(r.file, front.file) : screen_beside_run(front.file, r.file);
    }
    Statement other_range(db_, select_views("(v.first != ?3 OR v.last != ?4)", "l.idx LIMIT 1").c_str());
    other_range.bind(1, int64_t{include_invalid_}).bind(2, field_);
    other_range.bind(3, static_cast<int64_t>(front.view.range.first)).bind(4, static_cast<int64_t>(front.view.range.last));
    if (other_range.step()) {
        const StoredRun r = stored_run(other_range);
        return different_range(r.file, r.view.range, front.file, front.view.range);
    }
    return "";
}

std::vector<std::string> ViewStore::nodes(size_t& unnamed) {
    if (nodes_) {
        unnamed = unnamed_;
        return *nodes_;
    }
    std::vector<std::string> names;
    const std::string from = std::string(" FROM listed l JOIN views v ON v.path = l.key JOIN groups g ON g.path = l.key "
                                         "AND g.field = ?2 WHERE ") + kTaken + " AND l.size IS NOT NULL AND ";
    Statement named(db_, ("SELECT DISTINCT v.node" + from + "v.node IS NOT NULL ORDER BY v.node").c_str());
    named.bind(1, int64_t{include_invalid_}).bind(2, field_);
    while (named.step()) names.push_back(named.text(0));
    Statement none(db_, ("SELECT COUNT(*)" + from + "v.node IS NULL").c_str());
    none.bind(1, int64_t{include_invalid_}).bind(2, field_);
    unnamed = unnamed_ = none.step() ? static_cast<size_t>(none.integer(0)) : 0;
    nodes_ = names;
    return names;
}

void ViewStore::for_each_node(const std::map<std::string, std::string>& named_as, const DateWindow& window,
                              const std::string& only,
                              const std::function<void(const std::string&, std::vector<StoredRun>&)>& each) {
    // Records that name no node: each a node of its own, by its file.
    {
        Statement query(db_, select_views("v.node IS NULL", "l.display, l.idx").c_str());
        query.bind(1, int64_t{include_invalid_}).bind(2, field_);
        std::vector<StoredRun> runs;
        auto flush = [&] {
            if (runs.empty()) return;
            const std::string name = runs.front().view.name;
            if (only.empty() || name == only) each(name, runs);
            runs.clear();
        };
        while (query.step()) {
            StoredRun run = stored_run(query);
            if (!window.holds(run.view.end_unix_seconds)) continue;
            if (!runs.empty() && runs.front().file != run.file) flush();
            runs.push_back(std::move(run));
        }
        flush();
    }
    // Named nodes, by the name they are shown by: a pseudonym named by the
    // site's key may meet its node's own name.
    size_t unnamed = 0;
    std::map<std::string, std::vector<std::string>> by_name;
    for (const std::string& node : nodes(unnamed)) {
        const auto found = named_as.find(node);
        by_name[found == named_as.end() ? node : found->second].push_back(node);
    }
    Statement query(db_, select_views("v.node = ?3", "l.idx").c_str());
    for (const auto& [name, stored] : by_name) {
        throw_if_interrupted();
        if (!only.empty() && name != only) continue;
        std::vector<std::pair<int64_t, StoredRun>> rows;
        for (const std::string& node : stored) {
            query.bind(1, int64_t{include_invalid_}).bind(2, field_).bind(3, node);
            while (query.step()) {
                StoredRun run = stored_run(query);
                if (!window.holds(run.view.end_unix_seconds)) continue;
                run.view.node = name;
                rows.emplace_back(query.integer(20), std::move(run));
            }
            query.reset();
        }
        if (rows.empty()) continue;
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<StoredRun> runs;
        runs.reserve(rows.size());
        for (auto& [idx, run] : rows) runs.push_back(std::move(run));
        each(name, runs);
    }
}

}  // namespace factorize
