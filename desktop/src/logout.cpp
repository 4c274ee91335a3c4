#include "logout.h"

#include "ending.h"

#include <optional>
#include <string>

namespace kelmor::desktop::logout {

namespace {

// What the logout dialog shows under the program's name (a line, cut when long).
std::string reason_text(settings::UiLanguage language) {
    switch (language) {
        case settings::UiLanguage::De: return "Eine Aufnahme ginge verloren";
        case settings::UiLanguage::Es: return "Se perdería una grabación";
        case settings::UiLanguage::En: break;
    }
    return "A recording would be lost";
}

// Why a logout should wait now, or nothing.
std::optional<std::string> hold_reason(Services& services) {
    // One slot at a time: the lock order of the two is the services' own.
    const bool live = services.live.lock()->has_value();
    const bool recording = live || *services.recorder.lock() != nullptr;
    if (!recording && !ending::quit_asks()) return std::nullopt;
    return reason_text(*services.ui_language.lock());
}

}  // namespace

void add_hooks(platform::AppHooks& hooks, const std::unique_ptr<Services>& services) {
    hooks.quit_requested = [](platform::App& app) { ending::quit(app); };
    hooks.session_query = [&services](platform::App&) -> std::optional<std::string> {
        if (!services || ending::under_way()) return std::nullopt;
        return hold_reason(*services);
    };
    hooks.session_ends = [](platform::App& app) { ending::begin(app, ending::Cause::signal); };
}

}  // namespace kelmor::desktop::logout
