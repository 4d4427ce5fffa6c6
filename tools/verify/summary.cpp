/*
 * Turns a verifier's result into text for people. verify_summary_text prints one aligned "label:
 * value" row per fact of a valid run, with a run too short to time showing its rates as unknown.
 * messages_text lists the kept problems, then the kept warnings, each as "NAME:LINE: text", and
 * adds one overflow line per list for the messages that were counted but not kept.
 */
#include "verify/summary.hpp"

#include "model/cost.hpp"
#include "text/format.hpp"

namespace factorize {

std::string verify_summary_text(const VerifyResult& r, const Range& range) {
    std::string s;
    // Each label is padded with spaces to the same width, so every value starts in the same
    // column.
    auto row = [&](const char* name, const std::string& value) { s += std::string(name) + value + "\n"; };
    row("valid run:                 ", std::to_string(range.count()) + " numbers from " + std::to_string(range.first) +
                                           " to " + std::to_string(range.last) + ", each factored once, correctly");
    row("team size:                 ", std::to_string(r.team));
    row("elapsed time:              ", r.elapsed_text + " s");
    const char kUntimed[] = "unknown: the elapsed time is printed as 0.00 s, too short to time";
    // An untimed run still shows the rate exactly as the benchmark printed it, after the word
    // unknown.
    row("rate:                      ", r.timed() ? r.rate_text + " factorizations/s"
                                                 : std::string(kUntimed) + " (printed as " + r.rate_text + ")");
    row("remainder tests:           ", std::to_string(r.total_tests));
    row("slowest member:            ", std::to_string(r.slowest_member) + ", with " + std::to_string(r.slowest_tests) +
                                           " remainder tests");
    row("split efficiency:          ", percent(r.split_efficiency()));
    std::optional<double> sustained = r.sustained_rate();
    row("sustained rate per member: ", sustained ? four_significant(*sustained) +
                                                       " remainder tests/s per member (slowest member's tests / elapsed)"
                                                 : std::string(kUntimed));
    return s;
}

std::string messages_text(const VerifyResult& r, const std::string& name) {
    std::string s;
    auto list = [&](const Messages& messages, const char* kind, const char* one, const char* many) {
        for (const Message& m : messages.kept) s += name + ":" + std::to_string(m.line) + ": " + kind + m.text + "\n";
        // total counts every add() but kept stops at kKeptMessages; with 25 problems, 20 lines are
        // written and then "... and 5 more problems".
        if (messages.total > messages.kept.size())
        {
            uint64_t more = messages.total - messages.kept.size();
            s += name + ": ... and " + std::to_string(more) + " more " + (more == 1 ? one : many) + "\n";
        }
    };
    // Problems carry no prefix and warnings carry "warning: ", and all problems are listed before
    // any warning.
    list(r.problems, "", "problem", "problems");
    list(r.warnings, "warning: ", "warning", "warnings");
    return s;
}

}  // namespace factorize
