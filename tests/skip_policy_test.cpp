// A skip never passes a run under CI=true, whichever way a test skips: a
// plain GTEST_SKIP fails the executable there, and ctest, which calls a
// test skipped whenever its output holds GoogleTest's "[  SKIPPED ]",
// reports it failed, as in the README's own test command. Outside CI the
// same skip is a skip, said with the tests' mark.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/process.hpp"

namespace {

using namespace testing_support;

TEST(SkipPolicy, APlainSkipFailsUnderCIAndIsASkipElsewhere) {
    // The probe as gtest_discover_tests registers a test: GoogleTest's skip
    // expression, and the tests' mark beside it.
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/CTestTestfile.cmake")
        << "add_test(SkipProbe.SkipsWithoutTheRule [==[" << SKIP_PROBE << "]==])\n"
        << "set_tests_properties(SkipProbe.SkipsWithoutTheRule PROPERTIES SKIP_REGULAR_EXPRESSION "
        << "[==[\\[  SKIPPED \\]]==] SKIP_REGULAR_EXPRESSION [==[" << SKIP_MARK << "]==] TIMEOUT 30)\n";
    struct {
        const char* context;
        const char* ci;  // CI's value, or nullptr for none
        int probe_exit;
        bool marked;
        const char* ctest_says;
    } const cases[] = {
        {"CI=true", "true", 1, false, "0% tests passed, 1 tests failed out of 1"},
        {"CI=1", "1", 1, false, "0% tests passed, 1 tests failed out of 1"},
        {"a developer's machine", nullptr, 0, true, "(Skipped)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        ProcessOptions options;
        options.argv = {SKIP_PROBE};
        if (c.ci) options.env = {{"CI", c.ci}};
        else options.unset_env = {"CI"};
        const ProcessResult probe = run_process(options);
        EXPECT_EQ(probe.exit_code, c.probe_exit) << probe.out << probe.err;
        EXPECT_EQ((probe.out + probe.err).find(SKIP_MARK) != std::string::npos, c.marked) << probe.out << probe.err;
        options.argv = {CTEST_COMMAND, "--test-dir", dir};
        const ProcessResult ctest = run_process(options);
        EXPECT_NE(ctest.out.find(c.ctest_says), std::string::npos) << ctest.out << ctest.err;
        EXPECT_EQ(ctest.exit_code != 0, c.ci != nullptr) << ctest.out;
    }
}

}  // namespace
