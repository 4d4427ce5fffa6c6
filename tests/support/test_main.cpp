// The main of every test executable: GoogleTest's, with two duties more.
//
// Temporary directories (make_temp_dir). A passing test's are removed; a
// failing test's are kept and named, so that its logs can be read.
//
// Skips. FACTORIZE_SKIP (support/skip.hpp) already fails a test that may
// not skip under CI=true; a plain GTEST_SKIP does not know the rule, so the
// run's status says so instead (and .ci/run refuses any skip not listed).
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

class Policy : public ::testing::EmptyTestEventListener {
public:
    bool refused_skip() const { return refused_; }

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
        if (testing_support::in_ci() && testing_support::allowed_skips_in_ci().count(name) == 0) {
            refused_ = true;
            fprintf(stderr, "factorize-tests: FAILED: %s did not run, and with CI=true a skip is a failure: %s\n",
                    name.c_str(), reason.c_str());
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
    auto* policy = new Policy;  // the listener list owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(policy);
    const int status = RUN_ALL_TESTS();
    return status != 0 || policy->refused_skip() ? 1 : 0;
}
