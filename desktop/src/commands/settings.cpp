/*
 * Carries the settings commands through to AppState, the tray, the window and the system's link
 * opener. Replacing the settings and storing the consent go through blocking, which hands back the
 * job's result, so the caller gets the new settings or the error.
 */
#include "commands/settings.h"

#include "commands/dispatch.h"
#include "platform/opener.h"
#include "tray.h"
#include "window.h"

namespace kelmor::desktop::commands {

settings::Settings settings_get(const AppState& state) { return state.settings(); }

Result<settings::Settings, CommandError> settings_set(AppState& state, settings::Settings next) {
    // The lambda is mutable because next is moved out of it again, which a const capture would
    // turn into a copy.
    return blocking([&state, next = std::move(next)]() mutable { return state.replace_settings(std::move(next)); });
}

Result<settings::Settings, CommandError> consent_set(AppState& state, std::optional<bool> consent) {
    return blocking([&state, consent] { return state.set_consent(consent); });
}

Result<void, CommandError> ui_language_applied(Services& services, settings::UiLanguage language) {
    *services.ui_language.lock() = language;
    // The lock above is a temporary that ends with its statement, so relabelling runs without
    // holding it.
    KELMOR_TRY(tray::relabel(language));
    return {};
}

void window_hide(platform::App& app) { put_away_main(app); }

Result<void, CommandError> login_items_open() {
    auto opened = platform::open_uri(std::string(kLoginItemsLink));
    if (!opened) return tl::unexpected(CommandError(CommandError::Task{opened.error().message()}));
    return {};
}

}  // namespace kelmor::desktop::commands
