// `factorize_check compare RECORD...`: reads the records, refuses those that
// cannot be compared, and prints the table in the chosen form.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "commands/commands.hpp"
#include "present/junit.hpp"
#include "present/render.hpp"
#include "analysis/compare.hpp"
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

}  // namespace

std::vector<std::string> compare_formats() { return format_names(compare_renderers()); }

int run_compare(const CompareOptions& options) {
    const std::optional<std::vector<LoadedRecord>> read =
        read_comparable_records(options.files, options.include_invalid, [](const std::string& m) { console().say(m); });
    if (!read) return kExitUsage;
    const std::vector<LoadedRecord>& records = *read;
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
    console().out(rendered(compare_renderers(), options.format, table, {output_width(options.width), options.fail_on}));
    if (options.fail_on.empty()) return kExitValid;
    // A gate: the headline verdicts, each judged on its interval as the
    // conclusions say it; a point estimate alone never fails a build.
    bool failed = false;
    for (size_t i = 0; i < table.verdicts.size(); ++i) {
        const std::string& verdict = table.verdicts[i];
        if (verdict == options.fail_on || (options.fail_on == "change" && (verdict == "faster" || verdict == "slower"))) {
            console().say("compare: " + record_name(table.files[i]) + " is " + verdict + " than " +
                          record_name(table.files[table.baseline]) + " beyond its interval (--fail-on " +
                          options.fail_on + ")");
            failed = true;
        }
    }
    return failed ? kExitInvalid : kExitValid;
}

}  // namespace factorize
