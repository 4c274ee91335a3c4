// shortcut_reach.h — where the dictation shortcut is heard in this session,
// as the page is told.
#pragma once

#include <string_view>

namespace kelmor::shortcut {

// In every window of an X11 session; under Wayland only while an X11
// (XWayland) window has the focus; nowhere when there is no X display to grab
// keys on (a Wayland session gives programs no system-wide keys of their own).
enum class Reach { everywhere, x11_apps, none };
Reach reach(bool hot_keys_available, bool wayland_session);
// "everywhere", "x11Apps", "none".
std::string_view reach_name(Reach reach);

}  // namespace kelmor::shortcut
