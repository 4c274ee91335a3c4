// support/wait.h — waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelmor::testing {

// Polls until the condition holds; false when the limit passed first. The
// limit only keeps a broken test from hanging. A condition that is costly to
// ask (a D-Bus call, a program run) is asked less often.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

}  // namespace kelmor::testing
