// commands/settings.h — reading and replacing the settings, the consent
// answer, the UI language the page shows, hiding the window and the
// login-items link.
// Guarantees: settings_set never changes the consent or the dictation
// shortcut; the settings in effect change only after their file was written,
// so a failed save leaves memory and file as they were.
// Not here: the settings record and its file (store/settings.h), the lock and
// the swap (state.h).
#pragma once

#include "base/result.h"
#include "error.h"
#include "platform/app.h"
#include "services.h"
#include "state.h"
#include "store/settings.h"

#include <optional>
#include <string_view>

namespace kelmor::desktop::commands {

// The macOS system settings' own address of its Login Items pane; other
// desktops have no handler for it, and the opener says so.
inline constexpr std::string_view kLoginItemsLink = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

settings::Settings settings_get(const AppState& state);
// The save runs as one job on the blocking pool.
Result<settings::Settings, CommandError> settings_set(AppState& state, settings::Settings next);
Result<settings::Settings, CommandError> consent_set(AppState& state, std::optional<bool> consent);
// Keeps the language and relabels the tray; a failed relabelling is the
// error, and the language stays stored all the same.
Result<void, CommandError> ui_language_applied(Services& services, settings::UiLanguage language);
void window_hide(platform::App& app);
Result<void, CommandError> login_items_open();

}  // namespace kelmor::desktop::commands
