// x_keys.h — the keyboard of a test display from outside: typing through
// xdotool, and another X client that grabs keys of its own.
// Guarantees: every wait is bounded; a grab ends with its client.
#pragma once

#include "support/desktop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmor::platform::testing {

// Runs xdotool on the desktop with the arguments ("key", "ctrl+d") and
// answers whether it succeeded.
bool xdotool(Desktop& desktop, const std::vector<std::string>& args);

// Polls the condition until it holds; false when the time ran out first. The
// bound only catches a hang: a title-bar drag on a loaded two-core machine
// once took longer than 20 s to start.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s);

// Core X modifier masks, for the grabs below.
inline constexpr uint16_t kXShift = 1, kXLock = 2, kXControl = 4, kXAlt = 8, kXNumLock = 16, kXSuper = 64;

class XGrabber {
public:
    explicit XGrabber(const std::string& display);
    ~XGrabber();
    XGrabber(const XGrabber&) = delete;
    XGrabber& operator=(const XGrabber&) = delete;

    bool ok() const;
    // Grabs the key of the keysym with exactly these modifiers on the root
    // window; false when the server refuses (another client holds it).
    bool grab(uint16_t modifiers, uint32_t keysym);
    // Waits for a press of a grabbed key; false when none came in time.
    bool wait_press(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::platform::testing
