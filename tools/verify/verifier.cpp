/*
 * Judges a benchmark's output as its bytes arrive. feed splits the bytes into lines, end_line
 * checks line endings and the length cap, and dispatch runs a stage machine: banner, then body,
 * then the elapsed-time line, then the rate line. Factorization lines go to on_factorization,
 * which uses first_seen_ (one slot per number of the range) to catch duplicates and later to find
 * missing numbers. It also adds each line's remainder tests to its member's total. finish must
 * come after the last feed; it ends any unterminated line, checks where the output stopped, names
 * the missing numbers and picks the slowest member.
 */
#include "verify/verifier.hpp"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/cost.hpp"
#include "model/split.hpp"
#include "text/format.hpp"

namespace factorize {


// total grows on every call but only the first kKeptMessages are stored, so a flood of problems
// takes bounded memory; the 21st message is counted and dropped.
void Messages::add(uint64_t line, std::string text) {
    ++total;
    if (kept.size() < kKeptMessages) kept.push_back({line, std::move(text)});
}

// A missing or negative team size is passed on as 0 members.
double VerifyResult::split_efficiency() const {
    return factorize::split_efficiency(total_tests, team > 0 ? static_cast<uint64_t>(team) : 0, slowest_tests);
}

std::optional<double> VerifyResult::sustained_rate() const {
    // timed() requires elapsed > 0, so the division below never divides by zero; for example,
    // 2,000,000 tests over 4.00 s gives 500,000 tests/s.
    if (!timed()) return std::nullopt;
    return static_cast<double>(slowest_tests) / elapsed;
}


// Every slot starts at 0, which means "no line yet"; real line numbers start at 1.
Verifier::Verifier(Range range) : range_(range), first_seen_(range.count(), 0) {}

std::vector<AcceptedLine> Verifier::take_accepted() {
    std::vector<AcceptedLine> taken;
    // Swapping leaves accepted_ empty, so the next call returns only lines accepted after this
    // one.
    taken.swap(accepted_);
    return taken;
}

// A line may be split across any number of calls, so its bytes collect in line_ until a newline
// arrives. Only kMaxLineBytes + 1 bytes are stored, which is enough to tell that the line is too
// long. line_length_ and last_byte_ still follow the whole line, so the length reported and the
// "\r" check stay exact.
void Verifier::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t newline = bytes.find('\n');
        std::string_view piece = bytes.substr(0, newline);
        if (!piece.empty()) {
            if (line_.size() <= kMaxLineBytes)
                line_.append(piece.substr(0, kMaxLineBytes + 1 - line_.size()));
            line_length_ += piece.size();
            // An empty piece, when the newline is the first byte of this call, leaves last_byte_
            // as the line's earlier pieces set it.
            last_byte_ = piece.back();
        }
        // The bytes after the last newline stay buffered for the next feed or for finish.
        if (newline == std::string_view::npos) return;
        end_line(true);
        bytes.remove_prefix(newline + 1);
    }
}

void Verifier::end_line(bool had_newline) {
    // Lines are numbered from 1, and every line takes a number, even one that is rejected for its
    // length.
    const uint64_t number = ++result_.lines;
    std::string_view text(line_);
    if (had_newline) {
        // The first line that ends in a newline fixes the ending for the whole output; each later
        // line is compared with it.
        int ending = (line_length_ > 0 && last_byte_ == '\r') ? 2 : 1;
        if (line_ending_ == 0) {
            line_ending_ = ending;
        } else if (ending != line_ending_) {
            result_.problems.add(number, std::string("ends with ") + (ending == 2 ? "\"\\r\\n\"" : "\"\\n\"") +
                                             " unlike line 1; the line endings must be the same throughout");
        }
    }
    // The "\r" is removed even from a line without a newline. A line that is too long is not
    // stripped, because its text is never parsed.
    if (line_length_ > 0 && last_byte_ == '\r' && line_length_ <= kMaxLineBytes) text.remove_suffix(1);
    if (!had_newline)
        result_.problems.add(number, "the output ends in the middle of this line: it has no newline at its end");

    if (line_length_ > kMaxLineBytes) {
        result_.problems.add(number, "a line of " + std::to_string(line_length_) +
                                         " bytes; the longest the benchmark prints has 148 with its newline");
        // An over-long first line takes the banner's place, so the lines after it are read as the
        // body and are not also rejected as a missing banner.
        if (stage_ == Stage::kBanner) stage_ = Stage::kBody;
    } else {
        dispatch(parse_line(text), text, number);
    }
    // Clears the per-line state so the next byte starts a new line.
    line_.clear();
    line_length_ = 0;
    last_byte_ = 0;
}

void Verifier::dispatch(const ParsedLine& parsed, std::string_view text, uint64_t line) {
    switch (stage_) {
    case Stage::kBanner:
        // Only the first line can be the banner; whatever it is, the stage moves on.
        stage_ = Stage::kBody;
        if (parsed.kind == ParsedLine::kBanner) {
            result_.team = parsed.team;
            // Both per-member vectors get one slot per busy member, as busy_members works it out
            // for this range and team.
            uint64_t busy = busy_members(range_.count(), static_cast<uint64_t>(parsed.team));
            result_.member_tests.assign(busy, 0);
            last_in_member_.assign(busy, 0);
            return;
        }
        result_.problems.add(line, std::string("expected the banner ") + kBannerShape +
                                       " with a positive team size, got " + quote(text));
        // Whatever the first line is, the rest is still checked; a first line
        // that is some number's line counts as that number's.
        if (parsed.kind != ParsedLine::kMalformed || parsed.has_number) dispatch(parsed, text, line);
        return;
    case Stage::kBody:
        switch (parsed.kind) {
        case ParsedLine::kFactorization:
            on_factorization(parsed, line);
            return;
        case ParsedLine::kElapsed:
            // The elapsed-time line may come only once; after it, the body stage is never entered
            // again.
            result_.has_elapsed = true;
            result_.elapsed = parsed.value;
            result_.elapsed_text = parsed.value_text;
            elapsed_line_ = line;
            stage_ = Stage::kAfterElapsed;
            return;
        case ParsedLine::kRate:
            result_.problems.add(line, std::string("expected the elapsed-time line ") + kElapsedShape +
                                           " before the rate line");
            // Moving on and dispatching again records the rate anyway. check_rate then returns at
            // once, because no elapsed time was seen.
            stage_ = Stage::kAfterElapsed;
            dispatch(parsed, text, line);
            return;
        case ParsedLine::kBanner:
            result_.problems.add(line, "a second banner; the banner is the first line only");
            return;
        case ParsedLine::kMalformed:
            on_malformed(parsed, line);
            return;
        }
        return;
    case Stage::kAfterElapsed:
        if (parsed.kind == ParsedLine::kRate) {
            result_.has_rate = true;
            result_.rate = parsed.value;
            result_.rate_text = parsed.value_text;
            stage_ = Stage::kAfterRate;
            check_rate(line);
            return;
        }
        // A line that looks like a failed rate line is reported for its own error and still closes
        // the output.
        if (parsed.attempted == ParsedLine::kRate) {
            on_malformed(parsed, line);
            return;
        }
        result_.problems.add(line, std::string("expected the rate line ") + kRateShape +
                                       " right after the elapsed-time line, got " + quote(text));
        // Lines out of place are still counted, so that their numbers are not reported as missing
        // as well.
        if (parsed.kind == ParsedLine::kFactorization) on_factorization(parsed, line);
        if (parsed.kind == ParsedLine::kMalformed) mark_seen(parsed, line);
        return;
    case Stage::kAfterRate:
        result_.problems.add(line, "nothing may follow the rate line, got " + quote(text));
        if (parsed.kind == ParsedLine::kFactorization) on_factorization(parsed, line);
        if (parsed.kind == ParsedLine::kMalformed) mark_seen(parsed, line);
        return;
    }
}

void Verifier::on_malformed(const ParsedLine& parsed, uint64_t line) {
    // A malformed rate line seen while still in the body is reported twice: once because it comes
    // before the elapsed-time line, and once for its own error.
    if (parsed.attempted == ParsedLine::kRate && stage_ == Stage::kBody)
        result_.problems.add(line, std::string("expected the elapsed-time line ") + kElapsedShape +
                                       " before the rate line");
    result_.problems.add(line, parsed.error);
    mark_seen(parsed, line);
    // A report line with a wrong number still ends the part it opens, so
    // that one fault gives one problem.
    if (parsed.attempted == ParsedLine::kElapsed) {
        elapsed_line_ = line;
        stage_ = Stage::kAfterElapsed;
    } else if (parsed.attempted == ParsedLine::kRate) {
        stage_ = Stage::kAfterRate;
    }
}

namespace {

// Returns a line number as kept per number: 32 bits, the largest meaning
// "that line or later", since no real output comes near it.
uint32_t kept_line(uint64_t line) { return static_cast<uint32_t>(std::min<uint64_t>(line, UINT32_MAX)); }

std::string kept_line_text(uint32_t line) {
    return line == UINT32_MAX ? "line " + std::to_string(line) + " or later" : "line " + std::to_string(line);
}

}  // namespace

void Verifier::mark_seen(const ParsedLine& parsed, uint64_t line) {
    // A malformed line of a number in the range is that number's line: it is
    // reported once, as malformed, not again as missing.
    if (parsed.has_number && range_.contains(parsed.number) && first_seen_[parsed.number - range_.first] == 0) {
        first_seen_[parsed.number - range_.first] = kept_line(line);
        ++numbers_seen_;
    }
}

// A number outside the range and a repeated number each cost one problem and change nothing else.
// A number's first line is marked as seen before its factors are checked, so wrong factors are
// reported once and the number is not later listed as missing. Only lines with correct factors add
// to the test totals and the accepted list.
void Verifier::on_factorization(const ParsedLine& parsed, uint64_t line) {
    if (!range_.contains(parsed.number)) {
        result_.problems.add(line, std::to_string(parsed.number) + " is outside the range " + std::to_string(range_.first) + ".." +
                                       std::to_string(range_.last));
        return;
    }
    const uint64_t offset = parsed.number - range_.first;
    if (first_seen_[offset] != 0) {
        result_.problems.add(line, std::to_string(parsed.number) + " appears a second time (first on " +
                                       kept_line_text(first_seen_[offset]) + "); each number has exactly one line");
        return;
    }
    first_seen_[offset] = kept_line(line);
    ++numbers_seen_;
    std::string error = check_factors(parsed.number, parsed.factors);
    if (!error.empty()) {
        result_.problems.add(line, error);
        return;
    }
    const uint64_t tests = remainder_tests(parsed.factors);
    ++result_.numbers_done;
    result_.total_tests += tests;
    if (keep_accepted_)
        accepted_.push_back({parsed.number, tests,
                             result_.team > 0 ? static_cast<int64_t>(member_of(range_.count(),
                                                                               static_cast<uint64_t>(result_.team), offset))
                                              : -1});
    if (result_.team > 0) {
        uint64_t member = member_of(range_.count(), static_cast<uint64_t>(result_.team), offset);
        if (parsed.number < last_in_member_[member])
            result_.warnings.add(line, std::to_string(parsed.number) + " comes after " + std::to_string(last_in_member_[member]) +
                                           " in member " + std::to_string(member) + "'s block of a team of " +
                                           std::to_string(static_cast<uint64_t>(result_.team)) +
                                           ", whose numbers come in ascending order (the sweep's team may"
                                           " differ from the banner's)");
        last_in_member_[member] = std::max(last_in_member_[member], parsed.number);
        result_.member_tests[member] += tests;
    }
}

void Verifier::check_rate(uint64_t line) {
    // Rounding bounds: with count 1000 and printed elapsed 2.00, the true time lies in
    // 1.995..2.005. The rate must then lie in about 498.748..501.258, widened by one billionth of
    // the rate for floating-point error.
    if (!result_.has_elapsed) return;
    // The elapsed time printed as E came from a value within E +- 0.005; the
    // rate is the count over that unrounded value, itself rounded.
    const double count = static_cast<double>(range_.count());
    const double low_elapsed = result_.elapsed - 0.005, high_elapsed = result_.elapsed + 0.005;
    const double slack = 1e-9 * result_.rate;
    const double low = count / high_elapsed - 0.005 - slack;
    // When the elapsed time was printed as 0.00, the lower bound of the time is not positive, so
    // there is no upper limit on the rate.
    const double high = low_elapsed > 0 ? count / low_elapsed + 0.005 + slack : INFINITY;
    if (result_.rate < low || result_.rate > high) {
        char text[256];
        if (std::isinf(high))
            snprintf(text, sizeof text, "the rate %s is not %" PRIu64 " / the elapsed time %s: it must be at least %.2f",
                     result_.rate_text.c_str(), range_.count(), result_.elapsed_text.c_str(), low);
        else
            snprintf(text, sizeof text,
                     "the rate %s is not %" PRIu64 " / the elapsed time %s: it must lie between %.2f and %.2f",
                     result_.rate_text.c_str(), range_.count(), result_.elapsed_text.c_str(), low, high);
        result_.problems.add(line, text);
    }
}

void Verifier::finish() {
    // Calling finish a second time does nothing; the first call decides everything.
    if (finished_) return;
    finished_ = true;
    if (line_length_ > 0) end_line(false);

    // end is the line just past the output; it is where the "ends before" problems point.
    const uint64_t end = result_.lines + 1;
    if (result_.lines == 0)
        result_.problems.add(1, std::string("expected the banner ") + kBannerShape + ", got an empty input");
    else if (stage_ == Stage::kBody)
        result_.problems.add(end, std::string("the output ends before the elapsed-time line ") + kElapsedShape);
    else if (stage_ == Stage::kAfterElapsed)
        result_.problems.add(end, std::string("the output ends before the rate line ") + kRateShape);
    // The run counts as complete even when its rate line was malformed, because on_malformed also
    // moves the stage to kAfterRate.
    result_.complete = stage_ == Stage::kAfterRate;

    // The count comes from the lines seen; the scan only names the first few.
    const uint64_t missing = range_.count() - numbers_seen_;
    std::string listed;
    // The scan stops after naming five missing numbers, or at once when none are missing; it does
    // not walk the whole range just to list a few.
    for (uint64_t offset = 0, named = 0; named < std::min<uint64_t>(missing, 5); ++offset) {
        if (first_seen_[offset] != 0) continue;
        listed += (named++ > 0 ? ", " : "") + std::to_string(range_.first + offset);
    }
    if (missing > 0) {
        if (missing > 5) listed += ", ...";
        // The missing-number problem is placed at the elapsed-time line when there is one, since
        // that is where their lines should have ended.
        result_.problems.add(elapsed_line_ ? elapsed_line_ : end,
                             plural(missing, "number", "numbers") + " of the range " + (missing == 1 ? "has" : "have") +
                                 " no line (" + listed + "); expected one line for each number from " +
                                 std::to_string(range_.first) + " to " + std::to_string(range_.last));
    }

    for (uint64_t member = 0; member < result_.member_tests.size(); ++member)
        if (result_.member_tests[member] > result_.slowest_tests) {
            result_.slowest_tests = result_.member_tests[member];
            result_.slowest_member = member;
        }
}

}  // namespace factorize
