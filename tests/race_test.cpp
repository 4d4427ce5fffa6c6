// No data race in the benchmark: a clang build with ThreadSanitizer, run with
// the Archer OpenMP tool (which tells ThreadSanitizer how OpenMP threads
// synchronize), must report nothing for any team size.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;

ProcessOptions under_archer(const std::string& program, int threads) {
    ProcessOptions options;
    options.argv = {program};
    options.env = {
        {"OMP_NUM_THREADS", std::to_string(threads)},
        {"OMP_DYNAMIC", "false"},
        {"OMP_TOOL_LIBRARIES", ARCHER_LIBRARY},
        {"OMP_TOOL_VERBOSE_INIT", "stderr"},
        {"TSAN_OPTIONS", "ignore_noninstrumented_modules=1 halt_on_error=1"},
    };
    return options;
}

// Without clang the race builds cannot be made: a skip, which CI refuses.
// With clang but without its Archer library they would run without
// OpenMP's synchronization known and report races that are none, or, with
// the tool missing, nothing at all: a broken setup, so a failure.
#define REQUIRE_RACE_TOOLS()                                                                              \
    do {                                                                                                  \
        if (!CLANG_FOUND)                                                                                 \
            FACTORIZE_SKIP() << "clang++ not found; apt-get install clang libomp-dev libclang-rt-dev "        \
                            "(tools/install-prerequisites.sh test)";                                     \
        ASSERT_FALSE(std::string(ARCHER_LIBRARY).empty())                                                 \
            << "clang++ is here but its Archer OpenMP tool (libarcher.so) is not: apt-get install "       \
               "libomp-dev, then configure again";                                                       \
    } while (false)

TEST(Races, NoneForAnyTeamSize) {
    REQUIRE_RACE_TOOLS();
    for (int threads : {1, 2, 3, 8, 64}) {
        SCOPED_TRACE("team of " + std::to_string(threads));
        ProcessResult result = run_process(under_archer(TSAN_BENCHMARK, threads));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.err.find("Tool was started"), std::string::npos) << "Archer did not start:\n" << result.err;
        EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
        EXPECT_EQ(split_lines(result.out).size(), static_cast<size_t>(TSAN_COUNT) + 3);
    }
}

// A start time stored by every member without synchronization, the fault the
// benchmark avoids: the same setup must report it.
TEST(Races, TheSetupReportsAnUnsynchronizedStore) {
    REQUIRE_RACE_TOOLS();
    ProcessResult result = run_process(under_archer(TSAN_RACY_FIXTURE, 4));
    EXPECT_NE(result.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << result.err;
    EXPECT_NE(result.exit_code, 0);
}

}  // namespace
