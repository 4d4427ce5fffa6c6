// `factorize_check compare RECORD...`: reads the records, refuses those that
// cannot be compared, and prints the table in the chosen form.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "commands/commands.hpp"
#include "record/compare.hpp"
#include "record/record_file.hpp"
#include "text/console.hpp"

namespace factorize {
namespace {

constexpr size_t kDefaultWidth = 100;

// Returns the width to fit: the terminal's, else $COLUMNS, else 100.
size_t output_width(size_t asked) {
    if (asked > 0) return asked;
    struct winsize size {};
    if (isatty(1) && ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = getenv("COLUMNS")) {
        long n = std::strtol(columns, nullptr, 10);
        if (n > 0 && n < 10000) return static_cast<size_t>(n);
    }
    return kDefaultWidth;
}

// Returns the files a name stands for: a directory's regular files, sorted,
// or the name itself.
std::vector<std::string> files_of(const std::string& name, bool& is_directory) {
    std::error_code error;
    is_directory = std::filesystem::is_directory(name, error);
    if (!is_directory) return {name};
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(name, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int run_compare(const CompareOptions& options) {
    std::vector<LoadedRecord> records;
    bool refused = false;
    for (const std::string& name : options.files) {
        bool is_directory = false;
        for (const std::string& file : files_of(name, is_directory)) {
            LoadedRecord record;
            const std::string error = read_record(file, options.include_invalid, record);
            if (error.empty()) {
                records.push_back(std::move(record));
            } else if (is_directory) {
                // A directory holds logs and pictures too: named, and passed over.
                console().say(file + ": skipped: " + error);
            } else {
                console().say(file + ": " + error);
                refused = true;
            }
        }
    }
    if (refused) return kExitUsage;
    if (records.empty()) {
        console().say("no record to compare");
        return kExitUsage;
    }
    const std::string mismatch = check_same_range(records);
    if (!mismatch.empty()) {
        console().say(mismatch);
        return kExitUsage;
    }
    if (options.baseline < 1 || options.baseline > records.size()) {
        console().say("--baseline " + std::to_string(options.baseline) + ": there are " +
                      std::to_string(records.size()) + " records");
        return kExitUsage;
    }
    const CompareTable table = options.group_by.empty() ? compare_records(records, options.baseline - 1)
                                                        : compare_groups(records, options.group_by, options.baseline - 1);
    if (table.baseline != options.baseline - 1) {
        console().say("--baseline " + std::to_string(options.baseline) + ": there are " +
                      std::to_string(table.files.size()) + " groups");
        return kExitUsage;
    }
    std::string text;
    if (options.format == "markdown")
        text = render_markdown(table);
    else if (options.format == "csv")
        text = render_csv(table);
    else if (options.format == "json")
        text = render_json(table).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    else
        text = render_text(table, output_width(options.width));
    console().out(text);
    return kExitValid;
}

}  // namespace factorize
