/*
 * Decides what a skip becomes: outside CI a skip stays a skip; in CI it stays one only for a test
 * whose "Suite.Name" is listed in ALLOWED_SKIPS_FILE, and otherwise becomes a fatal failure.
 */
#include "skip.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testing_support {

// Only CI set to exactly "true" or "1" counts; unset or any other value means not in CI.
bool in_ci() {
    const char* ci = getenv("CI");
    return ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

const std::map<std::string, std::string>& allowed_skips_in_ci() {
    // Read once, on the first call. Each line is "Suite.Name<TAB>reason"; lines without a tab are
    // ignored, and an unreadable file allows no skip in CI.
    static const std::map<std::string, std::string> allowed = [] {
        std::map<std::string, std::string> read;
        std::ifstream in(ALLOWED_SKIPS_FILE);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) read[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return read;
    }();
    return allowed;
}

bool may_skip() {
    if (!in_ci()) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, so CI allows no skip.
    return test && allowed_skips_in_ci().count(std::string(test->test_suite_name()) + "." + test->name()) > 0;
}

::testing::TestPartResult::Type skip_kind() {
    return may_skip() ? ::testing::TestPartResult::kSkip : ::testing::TestPartResult::kFatalFailure;
}

}  // namespace testing_support
