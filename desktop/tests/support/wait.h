// support/wait.h — waiting for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelmor::testing {

// Polls until the condition holds; false when the limit passed first. The
// limit only keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace kelmor::testing
