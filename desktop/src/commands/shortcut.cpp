/*
 * Reports the application's facts and changes the dictation shortcut. Both rows answer with
 * app_info, built from the shell at the moment of the call, so after a change the page gets the
 * state as it then stands.
 */
#include "commands/shortcut.h"

#include "kelmor/version.h"
#include "tray.h"

namespace kelmor::desktop::commands {

kelmor::commands::AppInfo app_info(const Shell& shell) {
    const AppState& state = *shell.state;
    // The shell may have no hot-key object at all; that counts the same as one that is not
    // available.
    const bool hot_keys = shell.hot_keys && shell.hot_keys->available();
    auto info = kelmor::commands::info(kVersion, state.settings().dictation.shortcut,
                                       state.shortcut_registered().load(), state.recovered_from(),
                                       shortcut::reach(hot_keys, shell.wayland_session));
    info.tray_host = tray::host_shown();
    return info;
}

void register_shortcut_commands(Shell& shell) {
    auto& table = shell.app->commands();
    add_listed(table, "app_info",
               [&shell](const platform::Call&) -> Answer { return platform::JsonText::of(app_info(shell).to_json()); });
    add_listed(table, "shortcut_set", [&shell](const platform::Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto accelerator, call.optional_arg<std::string>("accelerator"));
        // Refused before any work: nothing changes.
        if (auto parsed = shortcut::parse(accelerator.value_or(std::string(shortcut::kDefaultShortcut))); !parsed)
            return tl::unexpected(to_reply(CommandError(parsed.error())));
        // A missing accelerator is checked above as the default shortcut, but is passed on here
        // still empty, so change can tell it from a chosen one.
        auto changed = blocking([&shell, accelerator]() -> Result<void, CommandError> {
            auto done = shell.shortcut->change(*shell.shortcut_state, accelerator);
            // The error is a variant; the generic lambda works as long as CommandError can be
            // built from each of its alternatives.
            if (!done)
                return tl::unexpected(std::visit([](auto e) { return CommandError(std::move(e)); }, done.error()));
            return {};
        });
        if (!changed) return tl::unexpected(to_reply(changed.error()));
        return platform::JsonText::of(app_info(shell).to_json());
    });
}

}  // namespace kelmor::desktop::commands
