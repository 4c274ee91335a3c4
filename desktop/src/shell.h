// shell.h — the application handle the shell's handlers and the commands
// receive: the platform application and the shared state built by setup.
// Guarantees: state, services and the shortcut are set once, by setup,
// before any page command can arrive, and live until the process ends.
#pragma once

#include "keeping.h"
#include "platform/app.h"
#include "platform/hot_keys.h"
#include "services.h"
#include "shortcut.h"
#include "state.h"

#include <memory>

namespace kelmor::desktop {

struct Shell {
    platform::App* app = nullptr;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Services> services;
    // Keeps the recordings that wait in memory once the keyring allows;
    // goes before the services it works on.
    std::unique_ptr<WaitingKeeper> keeper;
    // The process's one hot-key listener and the dictation shortcut on it,
    // with the view of the settings state the shortcut changes through.
    std::unique_ptr<platform::HotKeyService> hot_keys;
    std::unique_ptr<shortcut::ShortcutState> shortcut_state;
    std::unique_ptr<shortcut::DictationShortcut> shortcut;
    // Whether the desktop session is Wayland's, found once at start.
    bool wayland_session = false;
};

}  // namespace kelmor::desktop
