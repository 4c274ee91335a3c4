// start_shortcut.h — the dictation shortcut as start-up sees it.
// Guarantees: never fails start-up; the answer is whether the shortcut is
// registered now.
// Not here: the hot-key listener and the accelerator rules (shortcut.h).
#pragma once

#include "shell.h"

namespace kelmor::desktop {

// Registers the shortcut stored in the settings (the default when unset).
bool register_shortcut_at_start(Shell& shell);

}  // namespace kelmor::desktop
