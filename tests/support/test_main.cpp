// The main of every test executable: GoogleTest's, with two duties more.
//
// Temporary directories (make_temp_dir). A passing test's are removed; a
// failing test's are kept and named, so that its logs can be read.
//
// Skips. FACTORIZE_SKIP (support/skip.hpp) already fails a test that may
// not skip under CI=true; a plain GTEST_SKIP does not know the rule, so the
// run's status says so instead. ctest calls a test skipped whenever its
// output holds GoogleTest's "[  SKIPPED ]", whatever its exit status; under
// CI=true a printer stands in front of GoogleTest's own and prints a refused
// skip as a failure, so that it is a failed test in the README's own test
// command too. An allowed skip is said with the mark "factorize-tests:
// skipped".
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using testing_support::take_temp_dirs;

// Removes dirs when passed, else names them on standard error.
void settle(const std::vector<std::string>& dirs, bool passed, const std::string& owner) {
    for (const std::string& dir : dirs) {
        std::error_code error;
        if (passed) std::filesystem::remove_all(dir, error);
        else fprintf(stderr, "factorize-tests: kept %s, the directory of the failing %s\n", dir.c_str(), owner.c_str());
    }
}

// Says whether a test skipped where the policy does not allow it.
bool refused_skip(const ::testing::TestInfo& info) {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    return info.result()->Skipped() && testing_support::in_ci() &&
           testing_support::allowed_skips_in_ci().count(name) == 0;
}

// GoogleTest's printer, but for a skip the policy refuses: that test, and
// the run's summary when it holds one, are printed as failures.
class CiPrinter : public ::testing::TestEventListener {
public:
    explicit CiPrinter(::testing::TestEventListener* inner) : inner_(inner) {}
    ~CiPrinter() override { delete inner_; }

private:
    void OnTestProgramStart(const ::testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const ::testing::TestSuite& t) override { inner_->OnTestSuiteStart(t); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const ::testing::TestCase& t) override { inner_->OnTestCaseStart(t); }
    void OnTestCaseEnd(const ::testing::TestCase& t) override { inner_->OnTestCaseEnd(t); }
#endif
    void OnTestStart(const ::testing::TestInfo& t) override { inner_->OnTestStart(t); }
    void OnTestPartResult(const ::testing::TestPartResult& r) override { inner_->OnTestPartResult(r); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!refused_skip(info)) return inner_->OnTestEnd(info);
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        printf("[  FAILED  ] %s (a skip, which CI=true refuses)\n", name.c_str());
        refused_.push_back(name);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& t) override { inner_->OnTestSuiteEnd(t); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
        if (refused_.empty()) return inner_->OnTestIterationEnd(u, i);
        printf("[==========] %d tests ran.\n", u.test_to_run_count());
        printf("[  FAILED  ] %zu test(s) did not run, and under CI=true a skip is a failure:\n", refused_.size());
        for (const std::string& name : refused_) printf("[  FAILED  ] %s\n", name.c_str());
        fflush(stdout);
    }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

    ::testing::TestEventListener* inner_;
    std::vector<std::string> refused_;
};

class Policy : public ::testing::EmptyTestEventListener {
public:
    bool refused_any() const { return refused_; }

private:
    void OnTestStart(const ::testing::TestInfo&) override {
        // Made before the test began: the suite's own (SetUpTestSuite).
        for (std::string& dir : take_temp_dirs()) suite_dirs_.push_back(std::move(dir));
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult& result = *info.result();
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        settle(take_temp_dirs(), !result.Failed(), "test " + name);
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (result.GetTestPartResult(i).skipped()) reason += result.GetTestPartResult(i).message();
        if (refused_skip(info)) {
            refused_ = true;
            fprintf(stderr, "factorize-tests: FAILED: %s did not run, and with CI=true a skip is a failure: %s\n",
                    name.c_str(), reason.c_str());
        } else {
            fprintf(stderr, "factorize-tests: skipped %s: %s\n", name.c_str(), reason.c_str());
        }
    }

    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
        for (std::string& dir : take_temp_dirs()) suite_dirs_.push_back(std::move(dir));
        settle(suite_dirs_, !suite.Failed(), "test suite " + std::string(suite.name()));
        suite_dirs_.clear();
    }

    std::vector<std::string> suite_dirs_;
    bool refused_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    if (testing_support::in_ci())
        if (::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
            listeners.Append(new CiPrinter(printer));
    auto* policy = new Policy;  // the listener list owns it
    listeners.Append(policy);
    const int status = RUN_ALL_TESTS();
    return status != 0 || policy->refused_any() ? 1 : 0;
}
