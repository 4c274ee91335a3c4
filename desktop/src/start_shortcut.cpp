/*
 * Connects the shortcut logic to the running application: settings access goes through an adapter
 * over AppState, and a press shows the main window and then emits an event to the page. The shell
 * must already have its app and state, and it keeps the objects built here because they refer to
 * one another.
 */
#include "start_shortcut.h"

#include "platform/json_text.h"
#include "platform/session.h"
#include "window.h"

namespace kelmor::desktop {

namespace {

// Holds the state by reference, so the AppState has to outlive it.
class StateView : public shortcut::ShortcutState {
public:
    explicit StateView(AppState& state) : state_(state) {}

    std::optional<std::string> stored_shortcut() override { return state_.settings().dictation.shortcut; }

    Result<void, settings::SettingsError> store_shortcut(std::optional<std::string> text) override {
        // The updated settings that come back are dropped; only the error matters to the shortcut.
        auto saved = state_.set_dictation_shortcut(std::move(text));
        if (!saved) return tl::unexpected(std::move(saved).error());
        return {};
    }

    void set_registered(bool registered) override { state_.shortcut_registered().store(registered); }

private:
    AppState& state_;
};

}  // namespace

std::unique_ptr<shortcut::ShortcutState> shortcut_state(AppState& state) { return std::make_unique<StateView>(state); }

bool register_shortcut_at_start(Shell& shell, std::unique_ptr<platform::HotKeyService> keys) {
    shell.hot_keys = keys ? std::move(keys) : std::make_unique<platform::X11HotKeys>();
    shell.wayland_session = platform::wayland_session();
    shell.shortcut_state = shortcut_state(*shell.state);
    // The handlers capture the application itself, not the shell.
    platform::App& app = *shell.app;
    shortcut::PressActions actions{
        .show_main = [&app](uint32_t time) { show_main(app, time); },
        .announce = [&app]() -> Result<void, std::string> {
            auto sent = app.emit("dictation://toggle", platform::JsonText::null());
            if (!sent) return tl::unexpected(std::string(sent.error().message()));
            return {};
        },
    };
    shell.shortcut = std::make_unique<shortcut::DictationShortcut>(*shell.hot_keys, std::move(actions));
    // Availability is asked of the service now in the shell, whether passed in or built here.
    return shell.shortcut->register_at_start(*shell.shortcut_state,
                                             shortcut::reach(shell.hot_keys->available(), shell.wayland_session));
}

}  // namespace kelmor::desktop
