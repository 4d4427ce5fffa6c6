/*
 * Reads record files back for the commands that compare and plot them. read_record_bytes reads a
 * file up to kMaxRecordBytes, and load_record parses it without throwing, checks its
 * schema_version and range of numbers, refuses an invalid run unless asked, and works out its view
 * once. read_records expands each name (a directory gives its sorted regular files, minus the
 * store of views and a run's companions), parses a batch of files on several threads, then files
 * each outcome in order as a record, a skip or a refusal. read_comparable_records says those
 * messages and checks that the records are of one kind and one range.
 */
#include "record/record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>

#include "record/record.hpp"
#include "record/view_reader.hpp"
#include "run/interrupts.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// Range 1..100 gives "1..100"; this text both names a range in messages and is what
// check_same_range compares.
std::string range_text(const Range& range) { return std::to_string(range.first) + ".." + std::to_string(range.last); }

// Says whether a file in a directory of records is one of a run's
// companions: its log, its pictures, its job's output, a report.
bool is_companion(const std::string& file) {
    // Only the last extension counts, and case matters: "run.log" is a companion, "run.log.gz" and
    // "run.LOG" are not.
    const std::string extension = std::filesystem::path(file).extension().string();
    for (const char* known : {".log", ".svg", ".png", ".out", ".html"})
        if (extension == known) return true;
    return false;
}

// Says whether a file in a directory of records is the fleet's store of
// views kept there, or one of SQLite's files beside it.
bool is_store_file(const std::string& file) {
    // A prefix test on the file name, so the store and any file whose name starts with it match.
    return std::filesystem::path(file).filename().string().rfind(kStoreFileName, 0) == 0;
}

std::string too_large() { return "not a record: larger than " + std::to_string(kMaxRecordBytes) + " bytes"; }

}  // namespace

// Read from the view worked out at load, not from the document, so it still holds after on_load
// has let the document go.
Range LoadedRecord::range() const {
    return view.range;
}

namespace {

// Returns a parser's callback that leaves out what a record's view does not
// need (left_out_of_view), for the records simdjson cannot read.
nlohmann::json::parser_callback_t views_only() {
    // Held through a shared_ptr so that the callback, which the parser may copy, keeps and updates
    // one place although the lambda is not mutable.
    struct Place {
        std::string section, part;
    };
    auto place = std::make_shared<Place>();
    return [place](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Only keys are judged; returning false for a key drops that key and its value. In
        // {"result":{"valid":true}}, "result" comes at depth 1 and names the section, "valid" at
        // depth 2 names the part; deeper keys keep the last section and part seen.
        if (event != nlohmann::json::parse_event_t::key) return true;
        const std::string& key = parsed.get_ref<const std::string&>();
        if (depth == 1) place->section = key;
        if (depth == 2) place->part = key;
        return !left_out_of_view(depth - 1, place->section, place->part, key);
    };
}

}  // namespace

std::string why_not_valid(const nlohmann::json& record) {
    const std::optional<std::string> status = cleaned_string_at(record, {"status"});
    // A missing or non-boolean result.valid counts as false, so status "valid" alone is not
    // enough.
    const bool is_valid = status && *status == "valid" && bool_at(record, {"result", "valid"}).value_or(false);
    if (is_valid) return "";
    return "an invalid or incomplete run (status " + (status ? "\"" + *status + "\"" : std::string("unknown")) +
           "); pass --include-invalid to show it";
}

std::string load_record(const std::string& file, const std::string& bytes, bool include_invalid, LoadedRecord& out,
                        Reading reading) {
    // Checked here as well, for bytes that did not come through read_record_bytes.
    if (bytes.size() > kMaxRecordBytes) return too_large();
    nlohmann::json j;
    // For views only, parse_for_view is tried first; when it fails, nlohmann parses with the
    // views_only filter. A whole read always uses nlohmann. With exceptions off, bad JSON comes
    // back discarded instead of throwing.
    if (reading != Reading::kViewsOnly || !parse_for_view(bytes, j))
        j = nlohmann::json::parse(bytes, reading == Reading::kViewsOnly ? views_only() : nullptr, false);
    if (j.is_discarded()) return "not a record: not JSON";
    if (!j.is_object() || !j.contains("schema_version")) return "not a record: no schema_version";
    const nlohmann::json& version = j["schema_version"];
    // The version must be an integer equal to kRecordSchemaVersion: 1.0 or "1" is refused. Its
    // dump replaces bad UTF-8 and is cleaned before it is shown.
    if (!version.is_number_integer() || version.get<long long>() != kRecordSchemaVersion)
        return "unknown schema version " + clean(version.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
               " (this factorize_check reads version " + std::to_string(kRecordSchemaVersion) + ")";
    const nlohmann::json* first = json_at(j, {"result", "first_number"});
    const nlohmann::json* last = json_at(j, {"result", "last_number"});
    // The range must be two unsigned integers; a negative or fractional first_number is refused.
    if (!first || !last || !first->is_number_unsigned() || !last->is_number_unsigned())
        return "not a record: its result has no range of numbers";
    if (!include_invalid)
        if (std::string why = why_not_valid(j); !why.empty()) return why;
    // out is written only once every check has passed, so a refused file leaves it as it was.
    out.file = file;
    out.document = std::move(j);
    out.view = view_of(file, out.document);
    return "";
}

std::string read_record_bytes(const std::string& path, std::string& bytes) {
    // Cleared so that a failure reports this open's errno, not one left by an earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot be read: " + std::string(errno ? strerror(errno) : "cannot open it");
    // A regular file says its size: one too large is refused unread.
    std::error_code error;
    // Only a regular file is refused by its size; a pipe or device is read up to the bound
    // instead.
    if (std::filesystem::is_regular_file(path, error)) {
        const uintmax_t size = std::filesystem::file_size(path, error);
        if (!error && size > kMaxRecordBytes) return too_large();
    }
    bytes.clear();
    char chunk[1 << 16];
    // One chunk past the bound is enough to know that the file is too large.
    while (bytes.size() <= kMaxRecordBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        bytes.append(chunk, static_cast<size_t>(in.gcount()));
    // bad(), not fail(): the last short read sets failbit at end of file, which is normal.
    if (in.bad()) return "cannot be read: " + std::string(errno ? strerror(errno) : "a read failed");
    return "";
}

std::string read_record(const std::string& path, bool include_invalid, LoadedRecord& out, Reading reading) {
    std::string bytes;
    if (std::string why = read_record_bytes(path, bytes); !why.empty()) return why;
    return load_record(path, bytes, include_invalid, out, reading);
}

std::vector<ListedName> list_record_files(const std::vector<std::string>& names) {
    std::vector<ListedName> listed;
    for (const std::string& name : names) {
        ListedName l;
        l.name = name;
        std::error_code error;
        // A name that is not a directory, or cannot be checked, is passed on as a file; a missing
        // one is refused later when read.
        l.directory = std::filesystem::is_directory(name, error);
        if (!l.directory) {
            l.files.push_back(name);
            listed.push_back(std::move(l));
            continue;
        }
        std::vector<std::string> files;
        // Not recursive: subdirectories and other non-regular entries are left out.
        for (const auto& entry : std::filesystem::directory_iterator(name, error))
            if (entry.is_regular_file(error)) files.push_back(entry.path().string());
        // Sorted by path, so the records and messages come in the same order on every run.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            // A results directory holds each run's log and pictures beside
            // its record: counted, not named one by one. The fleet's store
            // is no record and no companion of a run.
            if (is_store_file(file)) continue;
            if (is_companion(file)) ++l.companions;
            else l.files.push_back(file);
        }
        listed.push_back(std::move(l));
    }
    return listed;
}

std::string companions_message(const ListedName& listed) {
    if (listed.companions == 0) return "";
    // Three companions in "results" give "results: 3 files beside the records skipped (logs,
    // pictures, job output)".
    return listed.name + ": " + std::to_string(listed.companions) + (listed.companions == 1 ? " file" : " files") +
           " beside the records skipped (logs, pictures, job output)";
}

// Records are parsed on this many threads at most, each a few at a time.
constexpr size_t kMostReaders = 8;
// With eight readers a batch is 32 records, so about 32 documents are in memory at once.
constexpr size_t kRecordsPerReader = 4;

ReadRecords read_records(const std::vector<std::string>& names, bool include_invalid,
                         const std::function<void(LoadedRecord&)>& on_load, Reading reading) {
    ReadRecords read;
    for (const ListedName& listed : list_record_files(names)) {
        const bool directory = listed.directory;
        const std::vector<std::string>& candidates = listed.files;
        const size_t companions = listed.companions;
        // Parsed on every CPU a batch at a time, taken in order: a batch's
        // documents are all that is in memory at once, however many records.
        const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostReaders);
        const size_t batch = workers * kRecordsPerReader;
        for (size_t begin = 0; begin < candidates.size(); begin += batch) {
            throw_if_interrupted();  // a thousand records take a while: a stop is not kept waiting
            const size_t end = std::min(candidates.size(), begin + batch);
            std::vector<LoadedRecord> loaded(end - begin);
            std::vector<std::string> why(end - begin);
            // Worker w takes indices w, w+workers, w+2·workers and so on; each writes only its own
            // slots of loaded and why, so no lock is needed.
            auto work = [&](size_t first) {
                for (size_t i = first; i < end - begin; i += workers)
                    why[i] = read_record(candidates[begin + i], include_invalid, loaded[i], reading);
            };
            std::vector<std::thread> threads;
            // The calling thread is worker 0, and no more threads start than the batch has
            // records.
            for (size_t w = 1; w < workers && w < end - begin; ++w) threads.emplace_back(work, w);
            work(0);
            for (std::thread& t : threads) t.join();
            // Outcomes are handed out after the join and in file order, so on_load sees records in
            // sorted order whichever thread finished first.
            for (size_t i = 0; i < end - begin; ++i) {
                const std::string& file = candidates[begin + i];
                if (why[i].empty()) {
                    if (on_load) on_load(loaded[i]);
                    read.records.push_back(std::move(loaded[i]));
                } else if (directory) {  // a directory holds logs and pictures too
                    read.skipped.push_back(file + ": skipped: " + why[i]);
                } else {
                    read.refused.push_back(file + ": " + why[i]);
                }
            }
        }
        // The directory's companions message comes after its skipped files.
        if (companions > 0) read.skipped.push_back(companions_message(listed));
    }
    return read;
}

std::string different_range(const std::string& file, const Range& range, const std::string& first_file,
                            const Range& first) {
    return file + ": a different range: " + range_text(range) + ", not " + range_text(first) + " as in " + first_file;
}

std::string screen_beside_run(const std::string& screen_file, const std::string& run_file) {
    return screen_file + " is a screen and " + run_file + " a run of the benchmark; set screens against screens and runs "
                                                          "against runs";
}

std::string check_same_range(const std::vector<LoadedRecord>& records) {
    if (records.empty()) return "";
    // Ranges are compared as their text; an empty list passes.
    const std::string first = range_text(records[0].range());
    for (const LoadedRecord& r : records)
        if (range_text(r.range()) != first) return different_range(r.file, r.range(), records[0].file, records[0].range());
    return "";
}

std::string check_comparable(const std::vector<LoadedRecord>& records) {
    // A screen is not a run of the benchmark: the two are never peers.
    for (const LoadedRecord& r : records)
        if (r.view.screen != records.front().view.screen) {
            const LoadedRecord& screen = r.view.screen ? r : records.front();
            const LoadedRecord& run = r.view.screen ? records.front() : r;
            return screen_beside_run(screen.file, run.file);
        }
    return check_same_range(records);
}

std::optional<std::vector<LoadedRecord>> read_comparable_records(const std::vector<std::string>& names,
                                                                 bool include_invalid,
                                                                 const std::function<void(const std::string&)>& say,
                                                                 const std::function<void(LoadedRecord&)>& on_load,
                                                                 Reading reading) {
    ReadRecords read = read_records(names, include_invalid, on_load, reading);
    // Every message is said before giving up, so one pass shows all problems; skipped files alone
    // do not fail the read.
    for (const std::string& message : read.skipped) say(message);
    for (const std::string& message : read.refused) say(message);
    if (!read.refused.empty()) return std::nullopt;
    if (read.records.empty()) {
        // Counts the names given, not the files found in directories.
        say("no record among " + std::to_string(names.size()) + (names.size() == 1 ? " name" : " names"));
        return std::nullopt;
    }
    const std::string mismatch = check_comparable(read.records);
    if (!mismatch.empty()) {
        say(mismatch);
        return std::nullopt;
    }
    return std::move(read.records);
}

}  // namespace factorize
