// The dictation shortcut on a private X display with the real hot-key
// service, typed through xdotool with the server's own auto-repeat.
#include "shortcut.h"

#include "platform/hot_keys.h"
#include "support/desktop.h"
#include "support/shortcut_fakes.h"
#include "support/x_keys.h"

#include <gtest/gtest.h>

namespace kelmor::shortcut {
namespace {

using platform::testing::Desktop;
using platform::testing::xdotool;
using namespace std::chrono_literals;

class ShortcutOnX : public ::testing::Test {
protected:
    void start_with(std::optional<std::string> stored) {
        state_ = std::make_unique<testing::SettingsFileState>(desktop_.home() / "config" / "settings.json",
                                                              std::move(stored));
    }

    Desktop desktop_{Desktop::Bus::none};
    platform::X11HotKeys keys_{desktop_.display()};
    testing::PressRecorder toggles_;
    DictationShortcut shortcut_{keys_, toggles_.actions()};
    std::unique_ptr<testing::SettingsFileState> state_;
};

TEST_F(ShortcutOnX, ARefusedStoredShortcutGivesControlDWhichTogglesOncePerPressEvenWhenHeld) {
    start_with("Ctrl+C");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(shortcut_.register_at_start(*state_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelmor: the stored shortcut is refused (the system and most apps use this shortcut); the default "
              "applies\n");
    EXPECT_EQ(state_->on_disk(), std::nullopt);

    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(toggles_.wait_for(1));
    EXPECT_NE(toggles_.shown_at().at(0), 0u);  // the press's own time, for the focus request

    // Held long enough for the server to repeat it several times.
    ASSERT_TRUE(xdotool(desktop_, {"keydown", "ctrl+d"}));
    ASSERT_TRUE(toggles_.wait_for(2));
    const auto seen = keys_.presses_seen_for_testing();
    ASSERT_TRUE(platform::testing::eventually([&] { return keys_.presses_seen_for_testing() >= seen + 3; }));
    ASSERT_TRUE(xdotool(desktop_, {"keyup", "d", "ctrl"}));
    // The server keeps the order: when the next tap arrives, every repeat
    // of the held key has been seen and dropped.
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(toggles_.wait_for(3));
    EXPECT_EQ(toggles_.toggles(), 3);
}

TEST_F(ShortcutOnX, AKeyAnotherClientHoldsIsTakenAndTheOldShortcutStillWorks) {
    start_with(std::nullopt);
    ASSERT_TRUE(shortcut_.register_at_start(*state_));
    state_->set_registered(true);
    platform::testing::XGrabber other(desktop_.display());
    ASSERT_TRUE(other.grab(platform::testing::kXControl | platform::testing::kXAlt, 'k'));

    auto changed = shortcut_.change(*state_, "Ctrl+Alt+KeyK");
    ASSERT_FALSE(changed);
    const auto* error = std::get_if<ShortcutError>(&changed.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(),
              "the shortcut could not be registered: another X client has grabbed this key combination");
    EXPECT_EQ(state_->on_disk(), std::nullopt);
    EXPECT_TRUE(state_->registered());

    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(toggles_.wait_for(1));
}

TEST_F(ShortcutOnX, ASaveFailureGivesTheKeysBack) {
    start_with(std::nullopt);
    ASSERT_TRUE(shortcut_.register_at_start(*state_));
    state_->break_saves();
    auto changed = shortcut_.change(*state_, "Ctrl+Alt+KeyK");
    ASSERT_FALSE(changed);
    EXPECT_TRUE(std::holds_alternative<settings::SettingsError>(changed.error()));
    EXPECT_TRUE(state_->registered());

    // Control+Alt+K is free again for anyone; Control+D is ours again and works.
    platform::testing::XGrabber other(desktop_.display());
    EXPECT_TRUE(other.grab(platform::testing::kXControl | platform::testing::kXAlt, 'k'));
    EXPECT_TRUE(keys_.is_registered(HotKey{HotKey::control, "KeyD"}));
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(toggles_.wait_for(1));
}

}  // namespace
}  // namespace kelmor::shortcut
