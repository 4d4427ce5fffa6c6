// Reading records back: compare and plot take records from files that may
// hold anything, so a file is read only up to a bound, parsed without
// throwing, and refused with a reason unless it is a record of this layout.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/range.hpp"
#include "record/record_view.hpp"

namespace factorize {

// Larger files are refused unread: a whole run's record is about 1 MB.
constexpr size_t kMaxRecordBytes = size_t{64} << 20;

struct LoadedRecord {
    std::string file;
    nlohmann::json document;  // the record as read
    RecordView view;          // what it says, worked out once

    // Returns the range of numbers the run factored.
    Range range() const;
};

// How much of a record to keep: all of it, or what its view needs (fleet
// and report read a thousand whole runs for their views alone).
enum class Reading { kWhole, kViewsOnly };

// The name a store of views takes beside the records it keeps the views of
// (a results directory): never taken for a record or a run's companion.
inline constexpr char kStoreFileName[] = ".factorize_check-views.sqlite";

// Returns "" for a valid and complete run's record, else why a reader that
// takes only those refuses it.
std::string why_not_valid(const nlohmann::json& record);

// Parses a record's bytes; returns "" or why it is not a record to use. An
// invalid or incomplete run is refused unless include_invalid.
std::string load_record(const std::string& file, const std::string& bytes, bool include_invalid, LoadedRecord& out,
                        Reading reading = Reading::kWhole);

// Reads the file at path into bytes, up to kMaxRecordBytes and one byte
// more; returns "" or why it cannot be read (or is too large to be a record).
std::string read_record_bytes(const std::string& path, std::string& bytes);

// Reads the file at path, up to kMaxRecordBytes and one byte more, and loads
// it as load_record does; returns "" or why it cannot be used.
std::string read_record(const std::string& path, bool include_invalid, LoadedRecord& out,
                        Reading reading = Reading::kWhole);

// What reading a list of files and directories gave: the records, and
// messages about the files that were not taken.
struct ReadRecords {
    std::vector<LoadedRecord> records;
    std::vector<std::string> refused;  // "FILE: why", for files named one by one: an error
    std::vector<std::string> skipped;  // "FILE: skipped: why", for files found in a directory
};

// A name given to a reader of records, and the files it stands for: itself,
// or a directory's regular files sorted by name, without a run's companions
// (counted) and the store of views.
struct ListedName {
    std::string name;
    bool directory = false;
    std::vector<std::string> files;
    size_t companions = 0;
};

// Lists each name's files, as read_records reads them.
std::vector<ListedName> list_record_files(const std::vector<std::string>& names);

// Returns what is said of a directory's companions, or "" where it has none.
std::string companions_message(const ListedName& listed);

// Reads each name: a record file, or a directory standing for the regular
// files in it (sorted by name), where files that are not records to use are
// skipped rather than refused, and a run's companions there (logs,
// pictures, job output, reports) are counted in one message. on_load, when given, sees each record as it
// is loaded, before it is kept: a reader of many records takes what it
// needs there and may let the document go.
ReadRecords read_records(const std::vector<std::string>& names, bool include_invalid,
                         const std::function<void(LoadedRecord&)>& on_load = nullptr,
                         Reading reading = Reading::kWhole);

// Say why two records cannot stand side by side: a range other than the
// first record's, a screen beside a run.
std::string different_range(const std::string& file, const Range& range, const std::string& first_file,
                            const Range& first);
std::string screen_beside_run(const std::string& screen_file, const std::string& run_file);

// Returns "" when every record has the first one's range, else which does not.
std::string check_same_range(const std::vector<LoadedRecord>& records);

// Returns "" when the records can stand side by side, else why not: a
// screen against a run of the benchmark, or a different range.
std::string check_comparable(const std::vector<LoadedRecord>& records);

// Reads names as read_records does (on_load and reading as there), says
// each file skipped or refused, and checks that the records can stand side
// by side: at least one, all of one kind and range (check_comparable).
// Returns them, or nothing after saying why not.
std::optional<std::vector<LoadedRecord>> read_comparable_records(const std::vector<std::string>& names,
                                                                 bool include_invalid,
                                                                 const std::function<void(const std::string&)>& say,
                                                                 const std::function<void(LoadedRecord&)>& on_load = nullptr,
                                                                 Reading reading = Reading::kWhole);

}  // namespace factorize
