// The Settings view of the built page in the program's own window, driven
// through WebDriver on a private display and session bus: a shortcut captured
// from real key presses reaches the settings file and the X server's grabs,
// and the start-at-login switch writes and removes the autostart entry.
#include "support/desktop.h"
#include "support/webdriver.h"
#include "support/x_keys.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::eventually;
using platform::testing::WebDriver;
using platform::testing::xdotool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingsWindowTest : public ::testing::Test {
protected:
    // The program with its page, showing the Settings view's General pane.
    void open_settings(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {}) {
        driver_ = std::make_unique<WebDriver>(desktop_, env);
        std::vector<std::string> all = {"--automation"};
        all.insert(all.end(), args.begin(), args.end());
        auto session = driver_->start_session(kHost, all, 30s);
        ASSERT_TRUE(session) << session.error();
        auto settings = driver_->find("header button[aria-label='Settings']");
        ASSERT_TRUE(settings) << settings.error() << driver_->driver().transcript();
        ASSERT_TRUE(driver_->click(*settings));
        auto general =
            driver_->find("nav[aria-label='Settings panes'] button[aria-current='page'][aria-label='General']");
        ASSERT_TRUE(general) << general.error();
    }

    // The stored shortcut, or nothing while the settings file is not there.
    std::optional<json> stored_shortcut() const {
        const auto parsed = json::parse(read_file(desktop_.home() / "config" / "app.kelmor.desktop" / "settings.json"),
                                        nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed.value("/dictation/shortcut"_json_pointer, json());
    }

    void expect_wayland_texts(const std::vector<std::string>& args, const std::string& hint, bool changeable,
                              const std::string& placeholder);

    bool page_has_focus() {
        auto focused = driver_->execute("return document.hasFocus();");
        return focused && *focused == true;
    }

    Desktop desktop_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(SettingsWindowTest, TheCapturedCombinationIsSavedAndRegistered) {
    open_settings();
    auto change = driver_->find("button[aria-label='Change shortcut, now Ctrl+D']");
    ASSERT_TRUE(change) << change.error();
    ASSERT_TRUE(driver_->click(*change));
    const std::string capturing = "button[aria-label='Press the new key combination. Escape cancels.']";
    auto capture = driver_->find(capturing);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(driver_
                  ->execute("return document.activeElement === document.querySelector(arguments[0]);",
                            json::array({capturing}))
                  .value_or(json()),
              true);

    // The keys go to whichever window has the X focus: give it to ours, as a
    // window manager would, and wait until the page knows.
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(set_input_focus(desktop_.display(), windows.front()));
    ASSERT_TRUE(eventually([&] { return page_has_focus(); }));
    // Pressed again only when the page is still capturing long after a
    // press: the first got lost on its way. A press the page took would be
    // the program's own shortcut once saved, so none is sent soon after one.
    const auto saved = [&](std::chrono::milliseconds within) {
        return eventually([&] { return stored_shortcut() == json("Control+Alt+KeyK"); }, within);
    };
    const auto still_capturing = [&] {
        auto still = driver_->execute("return document.querySelector(arguments[0]) !== null;",
                                      json::array({capturing}));
        return still && *still == true;
    };
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done && still_capturing(); ++attempt) {
        ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+alt+k"}));
        done = saved(20s);
    }
    ASSERT_TRUE(done || saved(30s)) << "stored: " << stored_shortcut().value_or(json("no settings file")).dump();

    // The page shows the backend's label and that it is registered.
    auto now = driver_->find("button[aria-label='Change shortcut, now Ctrl+Alt+K']");
    EXPECT_TRUE(now) << now.error();
    auto hint = driver_->execute(
        "return [...document.querySelectorAll('p')].some(p => p.textContent === arguments[0]);",
        json::array({"Ctrl+Alt+K starts and stops dictation from any app."}));
    EXPECT_EQ(hint.value_or(json()), true);

    // The X server holds Control+Alt+K for the program and has let Control+D go.
    platform::testing::XGrabber other(desktop_.display());
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.grab(platform::testing::kXControl | platform::testing::kXAlt, 'k'));
    EXPECT_TRUE(other.grab(platform::testing::kXControl, 'd'));
}

TEST_F(SettingsWindowTest, TheStartAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
    const fs::path entry = desktop_.home() / "config" / "autostart" / "Kelmor.desktop";
    open_settings();
    const std::string toggle = "button[role='switch'][aria-label='Start at login']";
    // Enabled once the entry was read: none is there yet.
    auto off = driver_->find(toggle + "[aria-checked='false']:not([disabled])");
    ASSERT_TRUE(off) << off.error();
    ASSERT_TRUE(driver_->click(*off));
    auto on = driver_->find(toggle + "[aria-checked='true']");
    ASSERT_TRUE(on) << on.error();
    EXPECT_NE(read_file(entry).find("\nExec=" + kHost + " --autostart\n"), std::string::npos) << read_file(entry);

    ASSERT_TRUE(driver_->click(*on));
    auto off_again = driver_->find(toggle + "[aria-checked='false']");
    ASSERT_TRUE(off_again) << off_again.error();
    EXPECT_FALSE(fs::exists(entry));
}

// A Wayland session as the program sees one: WAYLAND_DISPLAY names a display
// (none is there, so the window falls back to the test's X display), and the
// keys are grabbed on the X display, as on XWayland, or on none at all. The
// Settings hint, the change button and the dictation field's placeholder.
void SettingsWindowTest::expect_wayland_texts(const std::vector<std::string>& args, const std::string& hint,
                                              bool changeable, const std::string& placeholder) {
    open_settings(args, {{"WAYLAND_DISPLAY", "kelmor-test-no-such-wayland"}});
    if (HasFatalFailure()) return;
    auto shown = driver_->execute(
        "return [...document.querySelectorAll('p')].some(p => p.textContent === arguments[0]);", json::array({hint}));
    EXPECT_EQ(shown.value_or(json()), true);
    auto change =
        driver_->execute("return document.querySelector(\"button[aria-label^='Change shortcut']\") !== null;");
    EXPECT_EQ(change.value_or(json()), changeable);

    auto dictation = driver_->find("header button[aria-label='Dictation']");
    ASSERT_TRUE(dictation) << dictation.error();
    ASSERT_TRUE(driver_->click(*dictation));
    auto field = driver_->find("textarea[aria-label='Dictated text']");
    ASSERT_TRUE(field) << field.error();
    auto shown_placeholder =
        driver_->execute("return document.querySelector(\"textarea[aria-label='Dictated text']\").placeholder;");
    EXPECT_EQ(shown_placeholder.value_or(json()), placeholder);
}

TEST_F(SettingsWindowTest, UnderWaylandWithAnXDisplayTheShortcutIsHeardFromX11Apps) {
    expect_wayland_texts({},
                         "Ctrl+D starts and stops dictation while an X11 app has the focus. This Wayland session gives "
                         "apps no shortcut that works everywhere.",
                         true,
                         "Press the round record button and speak, or Ctrl+D while an X11 app has the focus. Your "
                         "dictation lands here at the cursor, and you can edit it like any text.");
}

TEST_F(SettingsWindowTest, UnderWaylandWithoutAnXDisplayNoGlobalShortcutIsPromised) {
    expect_wayland_texts({"--hot-keys-display", "no-such-x-display"},
                         "This desktop session gives apps no global shortcut. Start and stop dictation with the record "
                         "button.",
                         false,
                         "Press the round record button and speak. Your dictation lands here at the cursor, and you "
                         "can edit it like any text.");
}

}  // namespace
}  // namespace kelmor::desktop::testing
