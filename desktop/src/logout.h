// logout.h — the program as a client of the desktop's session manager and
// of its own Quit: GNOME's Quit and Ctrl+Q in the window are the tray's Quit,
// and a logout waits only for a recording it would lose.
// Guarantees: the logout is held only while a recording is under way or
// held only in memory (ending.h), with a reason in the interface language;
// the session's end runs the ending as an end signal does.
#pragma once

#include "platform/app.h"
#include "services.h"

#include <memory>

namespace kelmor::desktop::logout {

// The hooks on the services that setup builds later (null until then).
void add_hooks(platform::AppHooks& hooks, const std::unique_ptr<Services>& services);

}  // namespace kelmor::desktop::logout
