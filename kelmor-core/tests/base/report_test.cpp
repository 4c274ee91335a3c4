/*
 * Checks that report writes a single stderr line: the "kelmor: " prefix, the message, then a
 * newline.
 */
#include "base/report.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

TEST(Report, OneLineWithThePrefix) {
    ::testing::internal::CaptureStderr();
    report("could not show the window: gone");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kelmor: could not show the window: gone\n");
}

}  // namespace
}  // namespace kelmor
