// Hot keys on a private X display, typed through xdotool (XTEST), with the
// server's own auto-repeat and other X clients holding keys of their own.
#include "platform/hot_keys.h"

#include "support/desktop.h"
#include "support/x_keys.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmor::platform::testing {
namespace {

const HotKey kCtrlD{HotKey::control, "KeyD"};
const HotKey kCtrlAltK{HotKey::control | HotKey::alt, "KeyK"};
constexpr uint32_t kKeysymD = 'd', kKeysymK = 'k';

// The events a handler received, in order, with a bounded wait for more.
class Recorder {
public:
    HotKeyHandler handler() {
        return [this](const HotKeyEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<HotKeyEvent> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<KeyState> states() {
        std::vector<KeyState> out;
        for (const auto& e : events()) out.push_back(e.state);
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HotKeyEvent> events_;
};

using Pressed = std::vector<KeyState>;
const Pressed kOneTap{KeyState::pressed, KeyState::released};

class HotKeysTest : public ::testing::Test {
protected:
    Desktop desktop_{Desktop::Bus::none};
    X11HotKeys keys_{desktop_.display()};
};

TEST_F(HotKeysTest, APressAndAReleaseReachTheHandlerWhateverTheLocks) {
    Recorder rec;
    ASSERT_TRUE(keys_.register_key(kCtrlD, rec.handler()));
    EXPECT_TRUE(keys_.is_registered(kCtrlD));

    // Another modifier set is another hot key: only the last tap counts. The
    // server keeps the order, so once the last tap arrived nothing else will.
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+shift+d", "d", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.states(), kOneTap);
    const auto first = rec.events();
    EXPECT_EQ(first[0].key, kCtrlD);
    EXPECT_NE(first[0].time, 0u);
    EXPECT_GE(first[1].time, first[0].time);

    // Caps Lock, then Num Lock as well, are on: still the same hot key.
    ASSERT_TRUE(xdotool(desktop_, {"key", "Caps_Lock", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(4));
    ASSERT_TRUE(xdotool(desktop_, {"key", "Num_Lock", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(6));
    ASSERT_TRUE(xdotool(desktop_, {"key", "Caps_Lock", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(8));
    EXPECT_EQ(rec.events().size(), 8u);
}

TEST_F(HotKeysTest, AHeldKeyGivesOnePressDespiteTheServersAutoRepeat) {
    Recorder rec;
    ASSERT_TRUE(keys_.register_key(kCtrlD, rec.handler()));
    ASSERT_TRUE(xdotool(desktop_, {"keydown", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(1));
    // The server repeats the held key; wait until it has done so a few times.
    ASSERT_TRUE(eventually([&] { return keys_.presses_seen_for_testing() >= 4; }));
    // Control is let go first: the release of D still ends the press.
    ASSERT_TRUE(xdotool(desktop_, {"keyup", "ctrl"}));
    ASSERT_TRUE(xdotool(desktop_, {"keyup", "d"}));
    ASSERT_TRUE(rec.wait_for(2));
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(4));
    EXPECT_EQ(rec.states(), Pressed({KeyState::pressed, KeyState::released, KeyState::pressed, KeyState::released}));
}

TEST_F(HotKeysTest, AKeyAnotherClientHoldsIsTakenAndNothingIsLeftGrabbed) {
    Recorder rec;
    ASSERT_TRUE(keys_.register_key(kCtrlD, rec.handler()));
    XGrabber other(desktop_.display());
    ASSERT_TRUE(other.grab(kXControl | kXAlt, kKeysymK));

    auto taken = keys_.register_key(kCtrlAltK, rec.handler());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), HotKeyError::Kind::Taken);
    EXPECT_EQ(taken.error().message(), "another X client has grabbed this key combination");
    EXPECT_FALSE(keys_.is_registered(kCtrlAltK));

    // The other client keeps its key, and ours still works.
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+alt+k"}));
    EXPECT_TRUE(other.wait_press(20s));
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.states(), kOneTap);

    // None of the Lock and NumLock variants granted before the refusal stayed ours.
    XGrabber third(desktop_.display());
    for (uint16_t locks : {kXLock, kXNumLock, static_cast<uint16_t>(kXLock | kXNumLock)}) {
        SCOPED_TRACE(locks);
        EXPECT_TRUE(third.grab(kXControl | kXAlt | locks, kKeysymK));
    }
}

TEST_F(HotKeysTest, UnregisteringLetsTheKeyGoAndAHandlerMayDoItItself) {
    Recorder rec;
    ASSERT_TRUE(keys_.register_key(kCtrlD, rec.handler()));
    auto twice = keys_.register_key(kCtrlD, rec.handler());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "the hot key is registered already");

    ASSERT_TRUE(keys_.unregister_key(kCtrlD));
    EXPECT_FALSE(keys_.is_registered(kCtrlD));
    EXPECT_TRUE(keys_.unregister_key(kCtrlD));  // not registered: left alone
    XGrabber other(desktop_.display());
    EXPECT_TRUE(other.grab(kXControl, kKeysymD));

    // A handler that lets go of its own key runs on the listener thread.
    std::atomic<bool> let_go{false};
    ASSERT_TRUE(keys_.register_key(kCtrlAltK, [&](const HotKeyEvent& e) {
        if (e.state == KeyState::pressed) let_go = keys_.unregister_key(e.key).has_value();
    }));
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+alt+k"}));
    ASSERT_TRUE(eventually([&] { return let_go.load(); }));
    EXPECT_FALSE(keys_.is_registered(kCtrlAltK));
}

TEST(HotKeysWithoutDisplay, EveryRegistrationFailsWithTheReason) {
    X11HotKeys keys(":65000");
    auto r = keys.register_key(kCtrlD, [](const HotKeyEvent&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HotKeyError::Kind::Unavailable);
    EXPECT_EQ(r.error().message(), "cannot connect to the X display :65000");
    EXPECT_FALSE(keys.is_registered(kCtrlD));
}

TEST_F(HotKeysTest, AKeyTheKeyboardLacksIsRefused) {
    auto r = keys_.register_key(HotKey{HotKey::control, "Hyper"}, [](const HotKeyEvent&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HotKeyError::Kind::NoKey);
}

}  // namespace
}  // namespace kelmor::platform::testing
