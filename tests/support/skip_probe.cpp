// A test executable with one plain GoogleTest skip, that the skip policy's
// test runs as ctest would (not a test of its own).
#include <gtest/gtest.h>

TEST(SkipProbe, SkipsWithoutTheRule) { GTEST_SKIP() << "a plain GTEST_SKIP"; }
