/*
 * Runs the registered cases, then gives an all-skipped success its own exit status.
 */
#include "support/run_tests.h"

#include <gtest/gtest.h>

namespace kelmor::testing {

int run_tests() {
    const int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    // An empty run has equal counts too, 0 and 0, but keeps its rc.
    if (rc == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count() &&
        run.failed_test_count() == 0 && !run.ad_hoc_test_result().Failed())
        return kAllSkipped;
    return rc;
}

}  // namespace kelmor::testing
