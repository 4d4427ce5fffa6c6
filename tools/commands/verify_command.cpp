// `factorize_check verify [FILE]`: checks a benchmark output, all of it,
// and says what it shows; with --json, the output's record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/commands.hpp"
#include "record/record.hpp"
#include "run/files.hpp"
#include "text/console.hpp"
#include "text/format.hpp"
#include "verify/summary.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// Reads the output from FILE, or from standard input when FILE is empty or "-", feeding one
// Verifier chunk by chunk. Returns usage on a directory or an open or read failure, invalid when
// the verifier finds problems, and valid otherwise.
int run_verify(const VerifyOptions& options) {
    const bool from_stdin = options.file.empty() || options.file == "-";
    const std::string name = from_stdin ? "<stdin>" : options.file;
    Fd file;
    if (!from_stdin) {
        struct stat st;
        // A directory is refused before open, with its own message.
        if (stat(options.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            console().say(name + " is a directory; expected a benchmark output file");
            return kExitUsage;
        }
        file = Fd(open(options.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            console().say("cannot open " + name + ": " + strerror(errno));
            return kExitUsage;
        }
    }
    const int fd = from_stdin ? 0 : file.get();
    Verifier verifier(options.range);
    // Being static, the 64 KiB buffer lives outside the stack.
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried, not reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            console().say("cannot read " + name + ": " + strerror(errno));
            return kExitUsage;
        }
        if (n == 0) break;
        verifier.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
    // Runs only after the zero-byte read that marks end of input.
    verifier.finish();

    const VerifyResult& result = verifier.result();
    // Messages go to standard error, so standard output holds only the JSON record or the summary.
    console().err(messages_text(result, name));
    if (!result.valid())
        console().say(name + " is not a valid run: " + plural(result.problems.total, "problem", "problems") + " in " +
                      plural(result.lines, "line", "lines"));
    // With --json the record is printed even for an invalid run. Without it, the summary is
    // printed only for a valid one.
    if (options.json) {
        RunFacts facts;
        facts.made_by = "factorize_check verify";
        facts.log = name;
        facts.range = options.range;
        facts.result = &result;
        console().out(make_record(facts).dump(2) + "\n");
    } else if (result.valid()) {
        console().out(verify_summary_text(result, options.range));
    }
    return result.valid() ? kExitValid : kExitInvalid;
}

}  // namespace factorize
