// start_shortcut.h — the dictation shortcut as start-up sees it.
// Guarantees: never fails start-up; the answer is whether the shortcut is
// registered now; afterwards the shell holds the hot-key listener and the
// shortcut that `shortcut_set` changes.
// Not here: the accelerator rules and the change (shortcut.h), the X11 hot
// keys (platform/hot_keys.h).
#pragma once

#include "shell.h"

#include <memory>

namespace kelmor::desktop {

// The shortcut's view of the shared settings state.
std::unique_ptr<shortcut::ShortcutState> shortcut_state(AppState& state);

// Builds the shortcut on the given hot-key service (the X server's when none
// is given) and registers the one stored in the settings (the default when
// unset or refused).
bool register_shortcut_at_start(Shell& shell, std::unique_ptr<platform::HotKeyService> keys = nullptr);

}  // namespace kelmor::desktop
