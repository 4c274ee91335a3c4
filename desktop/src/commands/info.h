// commands/info.h — the facts about the running application that the page
// reads (`app_info`) and that a shortcut change answers with.
// Guarantees: building the record never fails and touches no file.
#pragma once

#include "base/json.h"
#include "shortcut_reach.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::commands {

struct AppInfo {
    std::string version;
    std::string shortcut_label;
    bool shortcut_registered = false;
    std::optional<std::string> settings_recovered_from;  // where a damaged settings file went at this start
    bool login_items = false;                            // the Settings view has no row for the system's login items
    bool native_window_controls = false;                 // the page draws its own title-bar buttons
    shortcut::Reach shortcut_reach = shortcut::Reach::everywhere;  // where the registered shortcut is heard
    bool tray_host = false;  // a tray shows the icon: closing the window hides it rather than minimizing it

    // {version, shortcutLabel, shortcutRegistered, settingsRecoveredFrom, loginItems, nativeWindowControls,
    //  shortcutReach, trayHost}
    json::OrderedJson to_json() const;
};

// The record from the settings' stored shortcut and the state of this start.
AppInfo info(std::string_view version, const std::optional<std::string>& stored_shortcut, bool shortcut_registered,
             const std::optional<std::filesystem::path>& recovered_from, shortcut::Reach reach);

}  // namespace kelmor::commands
