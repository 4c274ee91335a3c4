// commands/shortcut.h — `app_info` and `shortcut_set`: the facts the page
// shows about the running application, and the change of the dictation
// shortcut answered with the same facts.
// Guarantees: `app_info` never fails and touches no file; `shortcut_set`
// changes nothing when the new accelerator is refused, and on a save failure
// the old hot key is registered again.
// Not here: the rules and the roll-back themselves (shortcut.h).
#pragma once

#include "commands/dispatch.h"
#include "commands/info.h"

namespace kelmor::desktop::commands {

// The record from the settings in effect and this start's state.
kelmor::commands::AppInfo app_info(const Shell& shell);

// Adds `app_info` and `shortcut_set` to the table.
void register_shortcut_commands(Shell& shell);

}  // namespace kelmor::desktop::commands
