/*
 * Builds the record of facts about the running program and writes it as JSON. info() sets only
 * what its arguments give; login_items, native_window_controls and tray_host keep their default of
 * false unless the caller changes them before to_json.
 */
#include "commands/info.h"

#include "base/text.h"
#include "shortcut.h"

namespace kelmor::commands {

json::OrderedJson AppInfo::to_json() const {
    json::OrderedJson j;
    j["version"] = version;
    j["shortcutLabel"] = shortcut_label;
    j["shortcutRegistered"] = shortcut_registered;
    // Without a recovery the key is still written, as null, so the object has the same keys each
    // time.
    j["settingsRecoveredFrom"] = settings_recovered_from ? json::OrderedJson(*settings_recovered_from) : nullptr;
    j["loginItems"] = login_items;
    j["nativeWindowControls"] = native_window_controls;
    j["shortcutReach"] = std::string(shortcut::reach_name(shortcut_reach));
    j["trayHost"] = tray_host;
    return j;
}

AppInfo info(std::string_view version, const std::optional<std::string>& stored_shortcut, bool shortcut_registered,
             const std::optional<std::filesystem::path>& recovered_from, shortcut::Reach reach) {
    AppInfo out;
    out.shortcut_reach = reach;
    out.version = std::string(version);
    // The stored shortcut may be absent, so the label is made from the effective text.
    out.shortcut_label = shortcut::label(shortcut::effective_text(stored_shortcut));
    out.shortcut_registered = shortcut_registered;
    // A path's bytes need not be UTF-8; the page gets a text it can show.
    if (recovered_from) out.settings_recovered_from = text::decode_utf8_lossy(recovered_from->native());
    return out;
}

}  // namespace kelmor::commands
