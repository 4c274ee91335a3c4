// support/matchers.h — assertions that understand results and print the error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace kelmor::testing {

template <typename E>
std::string describe_error(const E& e) {
    if constexpr (requires { e.message(); }) return std::string(e.message());
    else return "(error without a message)";
}

}  // namespace kelmor::testing

#define EXPECT_OK(expr) \
    do { \
        const auto& kelmor_ok_r_ = (expr); \
        EXPECT_TRUE(kelmor_ok_r_.has_value()) \
            << #expr " failed: " << ::kelmor::testing::describe_error(kelmor_ok_r_.error()); \
    } while (0)

#define ASSERT_OK(expr) \
    do { \
        const auto& kelmor_ok_r_ = (expr); \
        ASSERT_TRUE(kelmor_ok_r_.has_value()) \
            << #expr " failed: " << ::kelmor::testing::describe_error(kelmor_ok_r_.error()); \
    } while (0)

// Checks that a result failed with an error whose message() is the text.
#define EXPECT_ERROR_TEXT(expr, text) \
    do { \
        const auto& kelmor_err_r_ = (expr); \
        ASSERT_FALSE(kelmor_err_r_.has_value()) << #expr " succeeded"; \
        EXPECT_EQ(std::string(kelmor_err_r_.error().message()), (text)); \
    } while (0)
