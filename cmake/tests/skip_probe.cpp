// A test binary whose suites end each way CTest must tell apart: failed while
// printing a nested run's summary, every case skipped, some skipped.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(FailsAfterANestedRun, PrintsItsOutput) {
    // What a case that ran this binary again prints when that run failed.
    std::printf("[==========] 0 tests from 0 test suites ran. (0 ms total)\n"
                "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n");
    ADD_FAILURE() << "the nested run failed";
}

TEST(OnlySkipped, First) { GTEST_SKIP() << "not here"; }
TEST(OnlySkipped, Second) { GTEST_SKIP() << "not here"; }

TEST(PassedAndSkipped, Passes) { SUCCEED(); }
TEST(PassedAndSkipped, Skips) { GTEST_SKIP() << "not here"; }

TEST(SkipsAfterAFailure, Fails) {
    ADD_FAILURE() << "failed first";
    GTEST_SKIP() << "then skipped";
}

}  // namespace
