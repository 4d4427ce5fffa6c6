// store/: the views of many records kept between calls, so that a fleet of
// years reads only what is new. A record never changes once written, yet a
// results directory of weekly screens grows by thousands a week: each
// record's view (what the fleet needs of it, samples included) is read once
// into an SQLite database and taken from there afterwards.
//
// The records stay the truth. A view is kept under its record's path, size,
// modification time and content hash: a record whose size or time moved is
// hashed again, and read again when its bytes differ; a record gone is
// dropped; a store of another version of this tool, or of another layout of
// views, is emptied and filled anew. Concurrent calls (two admins, a cron
// job) each write in short transactions under SQLite's locks, in WAL mode
// so that readers never wait; a call that cannot write within a few seconds
// says so and reads its records without the store. On a file system whose
// locks SQLite cannot trust (NFS, SMB, Lustre, FUSE, ...) or one that cannot
// be written, the store is kept on local disk, and the tool says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/record_file.hpp"
#include "record/record_view.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace factorize {

// What the store's views are made of: raised whenever a view's fields, how
// they are worked out from a record, or the table of time parts (whose
// order a view's account is kept in) change, so that older stores are
// filled anew rather than read wrong.
constexpr int kStoreViewsVersion = 2;

// Returns the version a store is of: this tool's, its record schema's and
// its views'. A store of another is emptied before use.
std::string store_version();

// Returns the name of a network or cluster file system, by statfs's
// f_type, on which SQLite's locks cannot be trusted; nothing for a local one.
std::optional<std::string> unlocked_file_system(int64_t f_type);

// Where a fleet's store is kept, and what is said of the place.
struct StorePlace {
    std::string path;  // the database; "" for none (only record files were named)
    std::string note;  // why it is not beside the records, when it is not; else ""
};

// Returns where the store for names goes: the path asked for; else beside
// the first directory named, unless that directory's file system has no
// locks to trust or the directory cannot be written, and then in the
// user's cache on local disk (cache_root: $XDG_CACHE_HOME, else
// $HOME/.cache), under a name made from the directory's path.
StorePlace store_place(const std::vector<std::string>& names, const std::string& asked, const std::string& cache_root);

// One record as the fleet takes it from the store: its file as listed, its
// value of the field its peers are grouped by, and its view.
struct StoredRun {
    std::string file;
    std::string group;
    RecordView view;  // its samples kept apart (samples_apart) until load_samples
    std::string key;  // the store's: the record's absolute path
};

// What bringing the store up to date did, and what is said of the files.
struct StoreUpdate {
    size_t listed = 0;   // files listed
    size_t read = 0;     // records parsed into the store this call
    size_t rehashed = 0; // files whose time moved and whose bytes did not
    size_t dropped = 0;  // views of records gone
    std::vector<std::string> skipped, refused;  // as read_records says them
};

// A window of dates (YYYY-MM-DD, UTC, of a record's end), each end kept;
// "" for no bound.
struct DateWindow {
    std::string from, to;
    bool bounded() const { return !from.empty() || !to.empty(); }
    // Says whether a record that ended then lies within the window; a
    // record with no end lies within none but the unbounded.
    bool holds(const std::optional<double>& end_unix_seconds) const;
};

class ViewStore {
public:
    // Opens the store at path, made when missing and emptied when of
    // another version; nothing, with why, where it cannot be used.
    static std::unique_ptr<ViewStore> open(const std::string& path, std::string& why);
    ~ViewStore();
    ViewStore(const ViewStore&) = delete;
    ViewStore& operator=(const ViewStore&) = delete;

    // Brings the store up to date with the listed files, for the field the
    // peers are grouped by: reads what is new, changed or lacks the field's
    // value, drops the views of records gone. Nothing, with why, where the
    // store could not be written within its wait (another call writing a
    // long while) or failed.
    std::optional<StoreUpdate> update(const std::vector<ListedName>& listed, const std::string& group_field,
                                      bool include_invalid, std::string& why);

    // Returns "" when the listed records taken can stand side by side, else
    // why not, as check_comparable says it; after update.
    std::string check_comparable();

    // Says whether the records taken are screens rather than runs of the
    // benchmark; after check_comparable.
    bool screens() const { return screens_; }

    // Returns each node named by the records taken, once, and how many
    // records taken name none; after update.
    std::vector<std::string> nodes(size_t& unnamed);

    // Calls each with every node's runs within the window (only's, where
    // named), in the fleet's order of nodes (records that name no node
    // first, by their files; then by name, named_as renaming a node where
    // given), each node's runs in the order they were listed; after update.
    void for_each_node(const std::map<std::string, std::string>& named_as, const DateWindow& window,
                       const std::string& only,
                       const std::function<void(const std::string& name, std::vector<StoredRun>& runs)>& each);

    // Loads the samples of runs from the store, where it has them apart.
    void load_samples(std::vector<StoredRun*> runs);

private:
    explicit ViewStore(sqlite3* db, std::string path);
    sqlite3* db_;
    std::string path_;
    std::string field_;
    bool include_invalid_ = false;
    bool screens_ = false;
    std::optional<std::vector<std::string>> nodes_;  // as nodes found them since update
    size_t unnamed_ = 0;
    sqlite3_stmt* samples_ = nullptr;  // load_samples's query, prepared once
};

}  // namespace factorize
