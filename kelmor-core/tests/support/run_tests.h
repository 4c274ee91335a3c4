// support/run_tests.h — running a test binary's cases with an exit status
// that CTest reads: a run in which every case was skipped and none failed
// ends with kAllSkipped, which the tests' CTest entries take as "skipped".
// Not here: which cases run (--gtest_filter) or their HOME (test_main.cpp).
#pragma once

namespace kelmor::testing {

// Also in cmake/test_suites.cmake, as SKIP_RETURN_CODE.
inline constexpr int kAllSkipped = 77;

// RUN_ALL_TESTS(), with kAllSkipped in place of success when every case that
// ran was skipped. A skip read from the output instead would also match the
// output of a nested run that a failing case prints.
int run_tests();

}  // namespace kelmor::testing
