/*
 * Checks the way from a shortcut text to a registered key and back to the settings file. The table
 * tests call the free functions for parsing, labels and reach directly, while the fixture tests
 * drive a DictationShortcut against a fake key service, a press recorder and a settings file in a
 * temporary directory. A fixture test sets what is stored, runs the start, then changes the
 * shortcut or fires a key. It then compares places that have to agree: the keys held by the
 * service, the text in memory or on disk, and the registered flag. Several tests also compare the
 * service's call log, because the order of registering and releasing is part of the contract.
 */
#include "shortcut.h"

#include "support/matchers.h"
#include "support/shortcut_fakes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace kelmor::shortcut {
namespace {

using namespace std::chrono_literals;

using platform::KeyState;
using testing::FakeHotKeys;
using testing::SettingsFileState;

// Each name is one modifier bit, so a set is built with `|` and the order in which a text names
// its modifiers is lost: "super+alt+ctrl+ArrowUp" gives the same set as kCtrl | kAlt | kSuper.
constexpr uint8_t kCtrl = HotKey::control, kAlt = HotKey::alt, kShift = HotKey::shift, kSuper = HotKey::super;
// Keys are compared under their long code name, here "KeyD", while the text may say "d" and the
// label shows "D".
const HotKey kCtrlD{kCtrl, "KeyD"};
const HotKey kCtrlAltK{kCtrl | kAlt, "KeyK"};

// One text answers for three rules in the table: the reserved combinations, editing keys with too
// few modifiers, and typing keys without Control or Super.
constexpr std::string_view kReservedText = "the system and most apps use this shortcut";
constexpr std::string_view kNeedsModifierText = "a shortcut needs Cmd, Ctrl or Alt, unless it is a function key";

// One row of the grammar table. The message is compared only when key is unset, so accepted rows
// leave it empty; the label is compared in both cases.
struct Case {
    std::string_view text;
    std::optional<HotKey> key;  // unset: refused with the message
    std::string_view message;
    std::string_view label;
};

// Rows worth tracing when a rule changes: "Alt+F4" is refused as an exact combination although
// "Alt+F9" passes. "Ctrl+Shift+Enter" is refused because Shift does not count, which leaves one of
// the two modifiers needed, while "Ctrl+Alt+ArrowUp" has both. "CTRL+control+d" shows that naming
// a modifier twice is the same as naming it once.
TEST(Shortcut, ParseAndLabelFollowTheGrammarAndTheRules) {
    const Case cases[] = {
        // Spellings of the default.
        {"CommandOrControl+D", kCtrlD, "", "Ctrl+D"},
        {"ctrl+d", kCtrlD, "", "Ctrl+D"},
        {"Control + KeyD", kCtrlD, "", "Ctrl+D"},
        {"CmdOrCtrl+D", kCtrlD, "", "Ctrl+D"},
        {"CTRL+control+d", kCtrlD, "", "Ctrl+D"},
        {" \u00a0Ctrl+D\t", kCtrlD, "", "Ctrl+D"},
        // Function keys need no modifier; Shift alone is none.
        {"F5", HotKey{0, "F5"}, "", "F5"},
        {"Shift+F5", HotKey{kShift, "F5"}, "", "Shift+F5"},
        {"f24", HotKey{0, "F24"}, "", "F24"},
        {"Escape", std::nullopt, kNeedsModifierText, "Escape"},
        {"Shift+KeyA", std::nullopt, kNeedsModifierText, "Shift+A"},
        {"Shift+Enter", std::nullopt, kNeedsModifierText, "Shift+Enter"},
        // Reserved combinations, on the exact modifier set.
        {"Ctrl+C", std::nullopt, kReservedText, "Ctrl+C"},
        {"Ctrl+Space", std::nullopt, kReservedText, "Ctrl+Space"},
        {"Ctrl+Tab", std::nullopt, kReservedText, "Ctrl+Tab"},
        {"Ctrl+Shift+Z", std::nullopt, kReservedText, "Ctrl+Shift+Z"},
        {"Alt+F4", std::nullopt, kReservedText, "Alt+F4"},
        {"Alt+Tab", std::nullopt, kReservedText, "Alt+Tab"},
        {"Ctrl+Shift+C", HotKey{kCtrl | kShift, "KeyC"}, "", "Ctrl+Shift+C"},
        {"Ctrl+Alt+Z", HotKey{kCtrl | kAlt, "KeyZ"}, "", "Ctrl+Alt+Z"},
        // Editing keys need two of Control, Alt and Super; Shift does not count.
        {"Ctrl+ArrowUp", std::nullopt, kReservedText, "Ctrl+↑"},
        {"Ctrl+Up", std::nullopt, kReservedText, "Ctrl+↑"},
        {"Ctrl+Shift+Enter", std::nullopt, kReservedText, "Ctrl+Shift+Enter"},
        {"Ctrl+Shift+Tab", std::nullopt, kReservedText, "Ctrl+Shift+Tab"},
        {"Ctrl+Alt+ArrowUp", HotKey{kCtrl | kAlt, "ArrowUp"}, "", "Ctrl+Alt+↑"},
        {"super+alt+ctrl+ArrowUp", HotKey{kCtrl | kAlt | kSuper, "ArrowUp"}, "", "Ctrl+Alt+Super+↑"},
        {"Ctrl+Super+Delete", HotKey{kCtrl | kSuper, "Delete"}, "", "Ctrl+Super+Delete"},
        // Typing keys need Control or Super.
        {"Alt+KeyK", std::nullopt, kReservedText, "Alt+K"},
        {"Alt+Shift+Digit1", std::nullopt, kReservedText, "Alt+Shift+1"},
        {"Alt+Slash", std::nullopt, kReservedText, "Alt+/"},
        {"Alt+Numpad5", std::nullopt, kReservedText, "Alt+Numpad5"},
        {"Alt+Space", std::nullopt, kReservedText, "Alt+Space"},
        {"Super+KeyK", HotKey{kSuper, "KeyK"}, "", "Super+K"},
        {"Alt+F9", HotKey{kAlt, "F9"}, "", "Alt+F9"},
        {"Ctrl+Alt+KeyK", kCtrlAltK, "", "Ctrl+Alt+K"},
        {"Option+Cmd+`", HotKey{kAlt | kSuper, "Backquote"}, "", "Alt+Super+`"},
        {"Ctrl+Alt+num5", HotKey{kCtrl | kAlt, "Numpad5"}, "", "Ctrl+Alt+Numpad5"},
        {"Ctrl+Alt+PauseBreak", HotKey{kCtrl | kAlt, "Pause"}, "", "Ctrl+Alt+Pause"},
        {"Ctrl+Alt+mediatrackprev", HotKey{kCtrl | kAlt, "MediaTrackPrevious"}, "", "Ctrl+Alt+MediaTrackPrevious"},
        {"Ctrl+Alt+\\", HotKey{kCtrl | kAlt, "Backslash"}, "", "Ctrl+Alt+\\"},
        // The grammar refuses; the label is then the text itself.
        {"Ctrl+", std::nullopt, "not a shortcut: empty part in \"Ctrl+\"", "Ctrl+"},
        {"+D", std::nullopt, "not a shortcut: empty part in \"+D\"", "+D"},
        {"Ctrl++D", std::nullopt, "not a shortcut: empty part in \"Ctrl++D\"", "Ctrl++D"},
        {"Ctrl+ +D", std::nullopt, "not a shortcut: empty part in \"Ctrl+ +D\"", "Ctrl+ +D"},
        {"Ctrl+Shift", std::nullopt, "not a shortcut: no key in \"Ctrl+Shift\"", "Ctrl+Shift"},
        {"Ctrl", std::nullopt, "not a shortcut: no key in \"Ctrl\"", "Ctrl"},
        {"D+Ctrl", std::nullopt, "not a shortcut: \"Ctrl\" after the key in \"D+Ctrl\"", "D+Ctrl"},
        {"Ctrl+Hyper", std::nullopt, "not a shortcut: unknown key \"Hyper\"", "Ctrl+Hyper"},
        {"", std::nullopt, "not a shortcut: unknown key \"\"", ""},
        {" D", std::nullopt, "not a shortcut: unknown key \" D\"", " D"},  // one word is not trimmed
        {"Ctrl+F05", std::nullopt, "not a shortcut: unknown key \"F05\"", "Ctrl+F05"},
        // Above F24 the grammar's own text decides, before the modifier rule.
        {"Ctrl+F25", std::nullopt, "not a shortcut: F25 cannot be registered on this system", "Ctrl+F25"},
        {"F35", std::nullopt, "not a shortcut: F35 cannot be registered on this system", "F35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = parse(c.text);
        if (c.key) {
            // Has to come before the dereference below, since a refused text leaves no key to
            // read.
            ASSERT_OK(parsed);
            EXPECT_EQ(*parsed, *c.key);
        } else {
            EXPECT_ERROR_TEXT(parsed, c.message);
        }
        // The label is made from the raw text and not from the parsed key, so a refused shortcut
        // can still be shown: "Ctrl+Up" is reserved, yet it reads "Ctrl+↑".
        EXPECT_EQ(label(c.text), c.label);
    }
}

// The detail is the variable part of an error and the message wraps it in fixed words. A reserved
// combination has nothing variable to say, so its detail is empty.
TEST(Shortcut, ErrorsCarryTheirDetailAndTheDefaultIsControlD) {
    EXPECT_EQ(ShortcutError::taken("held").message(), "the shortcut could not be registered: held");
    EXPECT_EQ(ShortcutError::taken("held").detail(), "held");
    EXPECT_EQ(parse("Ctrl+Hyper").error().kind(), ShortcutError::Kind::Invalid);
    EXPECT_EQ(parse("Ctrl+Hyper").error().detail(), "unknown key \"Hyper\"");
    EXPECT_TRUE(parse("Ctrl+C").error().detail().empty());
    // 18 is the length of "CommandOrControl+D", 16 characters for the modifier and two for "+D".
    // The next check ties the text to its key.
    EXPECT_EQ(kDefaultShortcut.size(), 18u);
    EXPECT_EQ(parse(kDefaultShortcut), kCtrlD);
    // The stored text counts only when the rules accept it.
    EXPECT_EQ(effective_text(std::nullopt), kDefaultShortcut);
    EXPECT_EQ(effective_text("Ctrl+C"), kDefaultShortcut);
    // An accepted text comes back as it was written, neither normalised nor turned into a label.
    EXPECT_EQ(effective_text("ctrl+alt+k"), "ctrl+alt+k");
}

// Holds one shortcut with its fakes. state_ is null until start_with or start_quietly has run, and
// change() dereferences it, so each test begins with one of the two.
class ShortcutFixture : public ::testing::Test {
protected:
    // Only prepares the settings and registers nothing, for tests that check the start itself or
    // need to break something before it.
    void start_with(std::optional<std::string> stored) {
        state_ = std::make_unique<SettingsFileState>(dir_ / "settings.json", std::move(stored));
    }
    // Starts as the shell does and checks that it printed nothing.
    void start_quietly(std::optional<std::string> stored) {
        start_with(std::move(stored));
        ::testing::internal::CaptureStderr();
        // register_at_start returns whether a key is held, and the caller records that in the
        // state. Tests that call it directly check the returned value instead of the flag.
        state_->set_registered(shortcut_.register_at_start(*state_));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // No value asks for the default. An empty string is a text like others and is refused by the
    // grammar.
    Result<void, ChangeError> change(std::optional<std::string> accelerator) {
        return shortcut_.change(*state_, accelerator);
    }

    // Members are destroyed in reverse order, so the directory outlives the state whose file lies
    // in it, and the fakes outlive the shortcut built from them.
    testing::TempDir dir_;
    FakeHotKeys keys_;
    testing::PressRecorder presses_;
    DictationShortcut shortcut_{keys_, presses_.actions()};
    std::unique_ptr<SettingsFileState> state_;
};

TEST_F(ShortcutFixture, AtStartTheDefaultIsRegisteredWhenNothingIsStored) {
    start_quietly(std::nullopt);
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
    EXPECT_TRUE(state_->registered());
}

// A text refused by the rules is erased both on disk and in memory, and the start goes on as if
// nothing had been stored.
TEST_F(ShortcutFixture, AtStartARefusedStoredShortcutIsForgottenAndTheDefaultRegistered) {
    start_with("Ctrl+C");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(shortcut_.register_at_start(*state_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelmor: the stored shortcut is refused (the system and most apps use this shortcut); the default "
              "applies\n");
    EXPECT_EQ(state_->on_disk(), std::nullopt);
    EXPECT_EQ(state_->stored_shortcut(), std::nullopt);
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
}

// When the save fails, the refused text stays in memory too, so the state does not claim a change
// that never reached the file. The key service is unaffected and still gets the default.
TEST_F(ShortcutFixture, AtStartAFailedSaveOfTheForgottenShortcutIsReportedAndTheDefaultStillRegistered) {
    start_with("Ctrl+Hyper");
    state_->break_saves();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(shortcut_.register_at_start(*state_));
    const auto err = ::testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the rest is the reason given for the failed save.
    // The line count below makes sure that nothing else was printed.
    EXPECT_TRUE(err.starts_with("kelmor: the stored shortcut is refused (not a shortcut: unknown key \"Hyper\"); the "
                                "default applies\nkelmor: could not forget the refused shortcut: "))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_EQ(state_->stored_shortcut(), "Ctrl+Hyper");
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
}

// Unlike a text the rules refuse, a valid shortcut that the system turns down is kept, so the
// user's choice is still there at the next start.
TEST_F(ShortcutFixture, AtStartAStoredShortcutTheSystemRefusesStaysStoredAndNothingIsRegistered) {
    start_with("Ctrl+Alt+KeyK");
    keys_.refuse(kCtrlAltK);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(shortcut_.register_at_start(*state_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelmor: could not register the shortcut: the shortcut could not be registered: held by another "
              "program\n");
    EXPECT_EQ(state_->on_disk(), "Ctrl+Alt+KeyK");
    EXPECT_EQ(keys_.calls(), std::vector<std::string>{"register Ctrl+Alt+KeyK"});  // the default is not tried
}

// Without Wayland the answer is the same whether or not hot keys work; their availability decides
// only between x11_apps and none under Wayland.
TEST(Shortcut, TheReachFollowsTheSessionAndTheXDisplay) {
    // clang-format off
    const struct {
        bool hot_keys, wayland;
        Reach want;
        std::string_view name;
    } cases[] = {
        {true, false, Reach::everywhere, "everywhere"},  // an X11 session
        {true, true, Reach::x11_apps, "x11Apps"},        // Wayland with XWayland
        {false, true, Reach::none, "none"},              // Wayland without an X display
        {false, false, Reach::everywhere, "everywhere"}, // X11 whose grabs fail: a failure to report
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reach(c.hot_keys, c.wayland), c.want);
        EXPECT_EQ(reach_name(c.want), c.name);
    }
}

// The stored text is checked before the reach matters: the refused shortcut is erased and
// reported, but the service gets no call at all, not even for the default.
TEST_F(ShortcutFixture, AtStartASessionWithoutHotKeysTriesAndReportsNothingButStillForgetsARefusedShortcut) {
    start_with("Ctrl+C");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(shortcut_.register_at_start(*state_, Reach::none));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelmor: the stored shortcut is refused (the system and most apps use this shortcut); the default "
              "applies\n");
    EXPECT_EQ(state_->on_disk(), std::nullopt);
    EXPECT_TRUE(keys_.calls().empty());
}

// The number fired with a press arrives unchanged in shown_at(), which is how 4242 is recognised.
// A release leaves no trace.
TEST_F(ShortcutFixture, OnlyAPressShowsTheWindowAndAnnouncesTheToggle) {
    start_quietly(std::nullopt);
    keys_.fire(kCtrlD, KeyState::released, 7);
    EXPECT_TRUE(presses_.shown_at().empty());
    EXPECT_EQ(presses_.toggles(), 0);

    keys_.fire(kCtrlD, KeyState::pressed, 4242);
    EXPECT_EQ(presses_.shown_at(), std::vector<uint32_t>{4242});
    EXPECT_EQ(presses_.toggles(), 1);

    presses_.fail_announcing("the page is gone");
    ::testing::internal::CaptureStderr();
    keys_.fire(kCtrlD, KeyState::pressed, 4243);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kelmor: could not announce the shortcut: the page is gone\n");
    // The window was shown for the second press as well, so a failed announcement does not hold
    // back the window.
    EXPECT_EQ(presses_.shown_at().size(), 2u);
}

// Registering first means that a refused new key leaves the old one in place, with no gap to
// repair. The call log is compared because the end state alone would look the same in either
// order.
TEST_F(ShortcutFixture, ChangingBackToTheDefaultMovesTheRegistrationAndStoresNull) {
    start_quietly("Ctrl+Alt+KeyK");
    ASSERT_OK(change(std::nullopt));
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
    EXPECT_EQ(state_->on_disk(), std::nullopt);
    EXPECT_TRUE(state_->registered());
    // The new key is registered before the old one goes.
    EXPECT_EQ(keys_.calls(),
              (std::vector<std::string>{"register Ctrl+Alt+KeyK", "register Ctrl+KeyD", "unregister Ctrl+Alt+KeyK"}));
}

// The comparison is between parsed keys, not texts: "ctrl+d" and the default both give kCtrlD, so
// the service is left alone and the file still holds no shortcut.
TEST_F(ShortcutFixture, AnotherSpellingOfTheRegisteredKeyRegistersNothingAgain) {
    start_quietly(std::nullopt);
    ASSERT_OK(change("ctrl+d"));
    EXPECT_EQ(state_->on_disk(), std::nullopt);
    EXPECT_EQ(keys_.calls(), std::vector<std::string>{"register Ctrl+KeyD"});
    EXPECT_TRUE(state_->registered());
}

// Spaces and letter case survive in the file, while parsing still finds Control, Alt and KeyK in
// the same text.
TEST_F(ShortcutFixture, AChangeStoresTheTextAsSent) {
    start_quietly(std::nullopt);
    ASSERT_OK(change(" ctrl + alt + kEyK"));
    EXPECT_EQ(state_->on_disk(), " ctrl + alt + kEyK");
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlAltK});
}

// After each refusal the old key, the empty file and the true flag must all be as before, so the
// rows can share one fixture without a reset.
TEST_F(ShortcutFixture, ARefusedTextChangesNothing) {
    start_quietly(std::nullopt);
    keys_.refuse(kCtrlAltK);
    const struct {
        std::optional<std::string> text;
        ShortcutError::Kind kind;
    } refusals[] = {{"Shift+KeyA", ShortcutError::Kind::NeedsModifier},
                    {"Ctrl+C", ShortcutError::Kind::Reserved},
                    {"", ShortcutError::Kind::Invalid},  // empty is not null
                    {"Ctrl+Alt+KeyK", ShortcutError::Kind::Taken}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(*r.text);
        auto changed = change(r.text);
        ASSERT_FALSE(changed);
        // A change can fail with a shortcut error or a settings error. The kind can be read only
        // after checking which one is held, because std::get throws on the other.
        ASSERT_TRUE(std::holds_alternative<ShortcutError>(changed.error()));
        EXPECT_EQ(std::get<ShortcutError>(changed.error()).kind(), r.kind);
        EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
        EXPECT_EQ(state_->on_disk(), std::nullopt);
        EXPECT_TRUE(state_->registered());
    }
    // Only the taken one reached the service.
    EXPECT_EQ(keys_.calls(), (std::vector<std::string>{"register Ctrl+KeyD", "register Ctrl+Alt+KeyK"}));
}

// By the time the save fails the old key has already been released, so undoing takes two steps:
// release the new key, then register the old one again. The error handed back is the one from the
// settings, not a shortcut error.
TEST_F(ShortcutFixture, ASaveFailureRollsTheRegistrationBack) {
    start_quietly(std::nullopt);
    state_->break_saves();
    auto changed = change("Ctrl+Alt+KeyK");
    ASSERT_FALSE(changed);
    ASSERT_TRUE(std::holds_alternative<settings::SettingsError>(changed.error()));
    EXPECT_EQ(keys_.registered(), std::vector{kCtrlD});
    EXPECT_EQ(state_->stored_shortcut(), std::nullopt);
    EXPECT_TRUE(state_->registered());
    EXPECT_EQ(keys_.calls(),
              (std::vector<std::string>{"register Ctrl+KeyD", "register Ctrl+Alt+KeyK", "unregister Ctrl+KeyD",
                                        "unregister Ctrl+Alt+KeyK", "register Ctrl+KeyD"}));
}

// The rollback can fail as well. The hook runs while the new key is being registered, when
// Control+D is still held, so the refusal takes effect only when the rollback asks for Control+D
// again. No key is left then, and the flag has to say so.
TEST_F(ShortcutFixture, ASaveFailureWhoseOldKeyCannotComeBackLeavesTheFlagFalse) {
    start_quietly(std::nullopt);
    state_->break_saves();
    // Another program takes Control+D in the moment it is free.
    keys_.before_register = [&](const HotKey& key) {
        if (key == kCtrlAltK) keys_.refuse(kCtrlD);
    };
    ASSERT_FALSE(change("Ctrl+Alt+KeyK"));
    EXPECT_TRUE(keys_.registered().empty());
    EXPECT_FALSE(state_->registered());
}

// A key that cannot be released is only reported on stderr. The new text is saved all the same,
// and nothing is rolled back.
TEST_F(ShortcutFixture, AFailedReleaseIsReportedAndTheChangeStillSucceeds) {
    start_quietly(std::nullopt);
    keys_.fail_unregistering();
    ::testing::internal::CaptureStderr();
    ASSERT_OK(change("Ctrl+Alt+KeyK"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelmor: could not let go of a shortcut: the display is gone\n");
    EXPECT_EQ(state_->on_disk(), "Ctrl+Alt+KeyK");
}

TEST_F(ShortcutFixture, OverlappingChangesRunOneAfterTheOther) {
    start_quietly(std::nullopt);
    const HotKey first{kCtrl | kAlt, "KeyA"}, second{kCtrl | kAlt, "KeyB"};
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, go_on = false;
    // Holds the first change in the middle of its registration until the main thread lets it go
    // on. Other keys return at once, so the second change is never stopped here.
    keys_.before_register = [&](const HotKey& key) {
        if (key != first) return;
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the main thread see `inside` and later set
        // `go_on`. The time limit turns a deadlock into a failed test instead of a hang.
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return go_on; }));
    };
    std::thread a([&] { EXPECT_OK(change("Ctrl+Alt+KeyA")); });
    {
        std::unique_lock lock(mu);
        // The predicate also covers a notification sent before this wait began, since the flag is
        // read under the same mutex.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside; }));
    }
    // The first change is registering: the second must wait for all of it,
    // or both would start from Control+D and one new key would stay behind.
    EXPECT_TRUE(shortcut_.changing_for_testing());
    std::thread b([&] { EXPECT_OK(change("Ctrl+Alt+KeyB")); });
    {
        std::lock_guard lock(mu);
        go_on = true;
        cv.notify_all();
    }
    a.join();
    b.join();
    // Run in turn, the registration goes from KeyD to KeyA and then to KeyB, each change releasing
    // the key it found. The first change was already inside when the second began, so KeyB has to
    // be the last in both places.
    EXPECT_EQ(keys_.registered(), std::vector{second});
    EXPECT_EQ(state_->on_disk(), "Ctrl+Alt+KeyB");
    EXPECT_FALSE(shortcut_.changing_for_testing());
}

}  // namespace
}  // namespace kelmor::shortcut
