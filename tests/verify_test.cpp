// The verifier: the line parser, the factor checks, small corrupted outputs
// (fixtures/verify), whole runs made by the tests, and hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/run_output.hpp"
#include "verify/verifier.hpp"

namespace {

using namespace factorize;
using testing_support::made_run;
using testing_support::MadeRun;
using testing_support::read_file;

// Each row gives a line and what the parser must draw from it; fields that do not belong to the
// line's kind are expected at zero or empty. For example, team is set only by a banner and value
// only by the elapsed and rate lines. "0: " parses as a factorization of 0 with no factors,
// because whether the factors are right is left to check_factors. 18446744073709551615 is the
// largest value a uint64_t holds.
TEST(ParseLine, ReadsEachKindOfLine) {
    struct {
        const char* line;
        ParsedLine::Kind kind;
        uint64_t number;
        std::vector<uint64_t> factors;
        int64_t team;
        double value;
    } const cases[] = {
        {"Benchmarking scalar factorization with OpenMP using 16 threads...:", ParsedLine::kBanner, 0, {}, 16, 0},
        {"1999999999: 31x64516129", ParsedLine::kFactorization, 1999999999, {31, 64516129}, 0, 0},
        {"2000000011: 2000000011", ParsedLine::kFactorization, 2000000011, {2000000011}, 0, 0},
        {"0: ", ParsedLine::kFactorization, 0, {}, 0, 0},
        {"18446744073709551615: 3x5", ParsedLine::kFactorization, 18446744073709551615ULL, {3, 5}, 0, 0},
        {"Elapsed time: 3675.95 seconds", ParsedLine::kElapsed, 0, {}, 0, 3675.95},
        {"Elapsed time: 0.00 seconds", ParsedLine::kElapsed, 0, {}, 0, 0},
        {"Factorizations per second: 4.46", ParsedLine::kRate, 0, {}, 0, 4.46},
    };
    for (const auto& c : cases) {
        ParsedLine parsed = parse_line(c.line);
        // The parser's error is printed beside the line, so a wrong kind shows why the line was
        // refused.
        EXPECT_EQ(parsed.kind, c.kind) << c.line << ": " << parsed.error;
        EXPECT_EQ(parsed.number, c.number) << c.line;
        EXPECT_EQ(parsed.factors, c.factors) << c.line;
        EXPECT_EQ(parsed.team, c.team) << c.line;
        EXPECT_DOUBLE_EQ(parsed.value, c.value) << c.line;
    }
}

// Every row must come out kMalformed, with an error holding the given fragment. Matching only a
// part leaves the rest of the message's wording free.
TEST(ParseLine, RejectsWhatPrintfCannotHavePrinted) {
    struct {
        const char* context;
        std::string line;
        // Only this fragment has to appear in the parser's error text.
        const char* error;  // a part of the message
    } const cases[] = {
        // Banners.
        {"team of zero", "Benchmarking scalar factorization with OpenMP using 0 threads...:", "positive team size"},
        {"negative team", "Benchmarking scalar factorization with OpenMP using -2 threads...:", "positive team size"},
        {"team beyond int", "Benchmarking scalar factorization with OpenMP using 2147483648 threads...:", "banner"},
        {"banner cut short", "Benchmarking scalar factorization with OpenMP using 2 threads", "banner"},
        // Factorization lines.
        {"no space after the colon", "12:2x2x3", "factorization line"},
        {"a sign", "+12: 2x2x3", "other than a digit"},
        {"a leading zero", "012: 2x2x3", "leading zero"},
        {"a number beyond 64 bits", "18446744073709551616: 2", "beyond 64 bits"},
        {"two separators", "12: 2xx2x3", "empty factor"},
        {"a trailing separator", "12: 2x2x3x", "ends with the separator"},
        {"a space in the factors", "12: 2x2x3 ", "other than a digit"},
        {"a NUL byte", std::string("12: 2x2\0x3", 10), "\\x00"},
        // Report lines.
        {"one decimal", "Elapsed time: 1.5 seconds", "exactly two decimals"},
        {"three decimals", "Factorizations per second: 4.463", "exactly two decimals"},
        {"no unit", "Elapsed time: 1.50", "Elapsed time: SECONDS seconds"},
        {"not finite", "Factorizations per second: inf", "exactly two decimals"},
        {"negative", "Elapsed time: -0.01 seconds", "exactly two decimals"},
        {"leading zero", "Elapsed time: 01.50 seconds", "exactly two decimals"},
    };
    for (const auto& c : cases) {
        ParsedLine parsed = parse_line(c.line);
        // Checking the kind first makes a wrongly accepted line fail here even when its error text
        // is empty.
        EXPECT_EQ(parsed.kind, ParsedLine::kMalformed) << c.context;
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.context << ": " << parsed.error;
    }
}

// 18446744073709551615 is 2^64-1, whose seven prime factors multiply back exactly, so the largest
// number must pass. 2047 is 23x89 and a strong pseudoprime to base 2, so a primality test that
// trusts base 2 alone would wrongly accept it. 4294967311 squared already exceeds 2^64, so the
// product wraps. The check must then report the overflow rather than compare the wrapped value
// with 3.
TEST(CheckFactors, AcceptsTheRightFactorsOnly) {
    struct {
        const char* context;
        uint64_t number;
        std::vector<uint64_t> factors;
        // For {2, 3} against 12 the product is 6, which is why that row expects "multiply to 6,
        // not 12".
        const char* error;  // "" when right, else a part of the message
    } const cases[] = {
        {"right", 12, {2, 2, 3}, ""},
        {"no factors for 1", 1, {}, ""},
        {"the largest Number", 18446744073709551615ULL, {3, 5, 17, 257, 641, 65537, 6700417}, ""},
        {"no factors for 12", 12, {}, "no factors"},
        {"a factor 1", 12, {1, 2, 2, 3}, "less than 2"},
        {"a factor 0", 0, {0}, "less than 2"},
        {"descending", 12, {3, 2, 2}, "ascending"},
        {"a composite factor", 12, {3, 4}, "not prime"},
        {"a strong pseudoprime as factor", 2047 * 2, {2, 2047}, "not prime"},
        {"a missing factor", 12, {2, 3}, "multiply to 6, not 12"},
        {"the product wraps around 2^64", 3, {3, 4294967311ULL, 4294967311ULL}, "overflows"},
    };
    for (const auto& c : cases) {
        std::string error = check_factors(c.number, c.factors);
        // Wrapping in std::string tests the text for emptiness; comparing the pointer would say
        // nothing about it.
        if (std::string(c.error).empty())
            EXPECT_EQ(error, "") << c.context;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.context << ": " << error;
    }
}

// Feeds the text in pieces of chunk bytes, so a line may be cut anywhere between two feed calls.
// With chunk 7, "12: 2x2x3\n" arrives as "12: 2x2" and then "x3\n". substr shortens the last piece
// to what is left.
VerifyResult verify_text(const std::string& text, Range range = kBenchmarkRange, size_t chunk = 65536) {
    Verifier verifier(range);
    for (size_t i = 0; i < text.size(); i += chunk) verifier.feed(std::string_view(text).substr(i, chunk));
    // finish is what reports a last line with no newline and numbers of the range that never
    // appeared; result is read only after it.
    verifier.finish();
    return verifier.result();
}

// Small outputs of the ten numbers 1999999999..2000000008 from a team of 2,
// each with one fault, next to this file in fixtures/verify.
TEST(VerifyFixtures, EachFaultIsFoundOnItsLine) {
    // Ten numbers, so each fixture stays a dozen or so lines long: a banner, ten factorizations
    // and the two report lines.
    const Range range{1999999999, 2000000008};
    struct {
        const char* file;
        uint64_t line;       // where the first problem is, 0 for a valid run
        const char* expect;  // a part of the first problem's text
        uint64_t problems;
    } const cases[] = {
        // Valid runs.
        {"valid.txt", 0, "", 0},
        {"valid_crlf.txt", 0, "", 0},
        {"out_of_order.txt", 0, "", 0},
        // The banner.
        {"empty.txt", 1, "empty input", 2},
        {"no_banner.txt", 1, "expected the banner", 1},
        {"zero_threads.txt", 1, "positive team size", 1},
        // The set of numbers.
        {"missing_number.txt", 11, "1 number of the range has no line (2000000003)", 1},
        {"duplicate_number.txt", 9, "2000000001 appears a second time (first on line 6)", 1},
        {"out_of_range.txt", 12, "2000000009 is outside the range 1999999999..2000000008", 1},
        // The factors.
        {"composite_factor.txt", 7, "factor 77 is not prime", 1},
        {"wrong_product.txt", 5, "multiply to 2001782095, not 2000000005", 1},
        {"descending_factors.txt", 8, "not in ascending order: 23 after 307", 1},
        {"factor_one.txt", 6, "factor 1 is less than 2", 1},
        {"overflow.txt", 4, "overflows 64 bits", 1},
        // The format of a line.
        {"leading_zero.txt", 9, "leading zero", 1},
        {"spaced_separator.txt", 10, "expected a factorization line", 1},
        {"upper_case_x.txt", 11, "expected a factorization line", 1},
        {"trailing_x.txt", 2, "ends with the separator x", 1},
        {"nul_byte.txt", 3, "\\x00", 1},
        // The report and the end.
        {"one_decimal.txt", 12, "exactly two decimals", 1},
        {"wrong_rate.txt", 13, "must lie between 7.96 and 8.04", 1},
        {"after_rate.txt", 14, "nothing may follow the rate line", 1},
        {"no_report.txt", 12, "ends before the elapsed-time line", 1},
        {"cut_mid_line.txt", 9, "no newline at its end", 4},
        {"mixed_endings.txt", 6, "line endings must be the same", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = read_file(std::string(FIXTURES_DIR) + "/verify/" + c.file);
        // An empty text is allowed only for empty.txt, so a fixture that cannot be read fails here
        // instead of passing as an empty input.
        ASSERT_TRUE(!text.empty() || std::string(c.file) == "empty.txt") << "fixture not found";
        VerifyResult result = verify_text(text, range);
        EXPECT_EQ(result.problems.total, c.problems);
        // A run is valid exactly when the row names no problem line.
        EXPECT_EQ(result.valid(), c.line == 0);
        // Valid rows have nothing in kept to inspect, and an empty kept list leaves no message to
        // check.
        if (c.line == 0 || result.problems.kept.empty()) continue;
        EXPECT_EQ(result.problems.kept[0].line, c.line) << result.problems.kept[0].text;
        EXPECT_NE(result.problems.kept[0].text.find(c.expect), std::string::npos) << result.problems.kept[0].text;
    }
}

TEST(VerifyFixtures, AnOutOfOrderBlockIsOnlyAWarning) {
    VerifyResult result =
        verify_text(read_file(std::string(FIXTURES_DIR) + "/verify/out_of_order.txt"), Range{1999999999, 2000000008});
    EXPECT_TRUE(result.valid());
    ASSERT_EQ(result.warnings.total, 1u);
    EXPECT_EQ(result.warnings.kept[0].line, 6u);
    EXPECT_NE(result.warnings.kept[0].text.find("member 0"), std::string::npos);
}

// Each team size must give the same totals, because the remainder tests are summed per number
// whoever does them. 16387 lines are the banner, 16384 factorizations and the elapsed and rate
// lines. For a team of 2, the sustained rate is the slowest member's tests over the printed
// elapsed time: 1310199216627 / 3675.95.
TEST(VerifyWholeRun, AcceptsACorrectRunAndSumsItsCost) {
    for (int team : {1, 2, 3, 12}) {
        SCOPED_TRACE("team of " + std::to_string(team));
        MadeRun run;
        run.team = team;
        VerifyResult result = verify_text(made_run(run));
        EXPECT_TRUE(result.valid()) << (result.problems.kept.empty() ? "" : result.problems.kept[0].text);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(result.warnings.total, 0u);
        // The team size comes from the banner alone.
        EXPECT_EQ(result.team, team);
        EXPECT_EQ(result.numbers_done, 16384u);
        EXPECT_EQ(result.lines, 16387u);
        EXPECT_EQ(result.total_tests, 2604321761481ULL);
        if (team == 2) {
            EXPECT_EQ(result.slowest_member, 1u);
            EXPECT_EQ(result.slowest_tests, 1310199216627ULL);
            EXPECT_NEAR(result.sustained_rate().value_or(0), 1310199216627.0 / 3675.95, 1e-3);
        }
    }
}

// The replaced text is 23 bytes long, and changing 666666667 to 666666669 leaves exactly one wrong
// product. Chunks of 1, 2, 7 and 4093 bytes cut lines at many different points. Each split must
// report the same count, first line and total tests as a single feed.
TEST(VerifyWholeRun, GivesTheSameAnswerHoweverTheInputIsSplit) {
    std::string text = made_run(MadeRun{});
    text.replace(text.find("2000000001: 3x666666667"), 23, "2000000001: 3x666666669");
    VerifyResult whole = verify_text(text);
    ASSERT_EQ(whole.problems.total, 1u);
    for (size_t chunk : {1, 2, 7, 4093}) {
        VerifyResult split = verify_text(text, kBenchmarkRange, chunk);
        EXPECT_EQ(split.problems.total, whole.problems.total) << chunk;
        EXPECT_EQ(split.problems.kept[0].line, whole.problems.kept[0].line) << chunk;
        EXPECT_EQ(split.total_tests, whole.total_tests) << chunk;
    }
}

TEST(VerifyWholeRun, ReportsTheFirstProblemsAndCountsTheRest) {
    std::string text = made_run(MadeRun{});
    for (int i = 0; i < 100; ++i) text += "junk\n";
    VerifyResult result = verify_text(text);
    EXPECT_EQ(result.problems.total, 100u);
    EXPECT_EQ(result.problems.kept.size(), kKeptMessages);
    EXPECT_EQ(result.problems.kept[0].line, 16388u);
}

// Hostile input gets an answer in bounded time and memory.
TEST(VerifyHostileInput, AnswersAnything) {
    // A fixed seed makes the 4 MiB of random bytes the same in every run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261211);
    std::string bytes(1 << 22, '\0');
    // The cast keeps only the low byte of each 64-bit draw.
    for (char& c : bytes) c = static_cast<char>(random());
    std::string sparse_newlines = bytes;
    // A newline every 1000 bytes cuts the random bytes into many short lines, each of which
    // reaches the line parser.
    for (size_t i = 0; i < sparse_newlines.size(); i += 1000) sparse_newlines[i] = '\n';
    struct {
        const char* context;
        std::string text;
    } const cases[] = {
        {"random bytes", bytes},
        {"random bytes in lines", sparse_newlines},
        {"NUL bytes", std::string(1 << 20, '\0')},
        {"a line of 64 MiB", std::string(64 << 20, '7')},
        {"newlines only", std::string(1 << 20, '\n')},
        {"carriage returns only", std::string(1 << 20, '\r')},
    };
    // Whatever the input, the verifier must answer invalid and keep no more than kKeptMessages
    // messages.
    for (const auto& c : cases) {
        VerifyResult result = verify_text(c.text);
        EXPECT_FALSE(result.valid()) << c.context;
        EXPECT_LE(result.problems.kept.size(), kKeptMessages) << c.context;
    }
    // With a newline the 64 MiB line is complete, and its first problem must state its length: 64
    // << 20 is 67108864 bytes.
    VerifyResult long_line = verify_text(std::string(64 << 20, '7') + "\n");
    ASSERT_FALSE(long_line.problems.kept.empty());
    EXPECT_NE(long_line.problems.kept[0].text.find("a line of 67108864 bytes"), std::string::npos)
        << long_line.problems.kept[0].text;
}

}  // namespace
