// Skipping a test: with the reason and how to get what is missing, outside
// CI; under CI=true a skip is a failure, unless the test is on the list of
// tests allowed to skip there (tests/ci-allowed-skips.txt), since a CI that
// passes must have run every test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace testing_support {

// Says whether this run is CI's: the environment's CI is true.
bool in_ci();

// Returns the tests allowed to skip in CI, by full name, with the reason.
const std::map<std::string, std::string>& allowed_skips_in_ci();

// Says whether the running test may skip here: outside CI, or listed.
bool may_skip();

// Returns how a skip of the running test is recorded: a skip, or a fatal
// failure where it may not skip.
::testing::TestPartResult::Type skip_kind();

}  // namespace testing_support

// Skips the running test with the reason streamed after it, as GTEST_SKIP
// does, or fails it where it may not skip:
//     if (gdb.empty()) FACTORIZE_SKIP() << "gdb not found: apt-get install gdb";
#define FACTORIZE_SKIP()                                                                               \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                       \
                             ::testing_support::may_skip() ? "Skipped"                                 \
                                                           : "Skipped under CI=true, where a skip is a " \
                                                             "failure (tests/ci-allowed-skips.txt)",   \
                             ::testing_support::skip_kind())
