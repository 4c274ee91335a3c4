// support/page_driver.h — what the window tests of the built page share: a
// command sent the way the page's client sends it, the settings file written
// before the program starts, and the clipboard as another X client reads it.
#pragma once

#include "support/desktop.h"
#include "support/webdriver.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace kelmor::desktop::testing {

// The bridge's answer to the command: {ok, value} or {ok, error}; null when
// the script itself failed (the failure is reported).
nlohmann::json page_call(platform::testing::WebDriver& driver, const std::string& cmd,
                         const nlohmann::json& args = nlohmann::json::object());

// Waits in the page until the expression is truthy, for as long as the
// session's script bound lets it; its value (null when the time ran out,
// which is reported).
nlohmann::json page_until(platform::testing::WebDriver& driver, const std::string& expression,
                          const nlohmann::json& args = nlohmann::json::array());

// What the driver and the program it started (with their standard error
// captured) have written by now, without waiting, less the test host's own
// "ready" lines: a toolkit's warning, for one.
std::string stray_output(platform::testing::WebDriver& driver);

// A driver of the program listening at the target (one started with
// WEBKIT_INSPECTOR_SERVER set to that address), which may still be starting;
// null when it never answered.
std::unique_ptr<platform::testing::WebDriver> attach(platform::testing::Desktop& desktop, const std::string& target);

// The settings file the program reads at start on that desktop.
void write_settings(const platform::testing::Desktop& desktop, const nlohmann::json& settings);

// What a command run on that desktop (its display and bus) writes to its
// standard output, within ten seconds.
std::string output_of(const platform::testing::Desktop& desktop, const std::string& command);

// Whether the name has an owner on the desktop's session bus.
bool owned_on_bus(const platform::testing::Desktop& desktop, const std::string& name);

// An unlocked login keyring (gnome-keyring's Secret Service) on the desktop's
// bus, ending with the desktop; false when it did not come up within a minute.
bool start_keyring(platform::testing::Desktop& desktop);

// What another X client reads from the clipboard.
inline std::string clipboard(const platform::testing::Desktop& desktop) {
    return output_of(desktop, "xclip -o -selection clipboard");
}

}  // namespace kelmor::desktop::testing
