// color_scheme.h — the desktop's light or dark preference, read from the XDG
// desktop portal's settings (org.freedesktop.appearance color-scheme) over the
// session bus, followed while the program runs, and handed to GTK as its dark
// preference (gtk-application-prefer-dark-theme), which WebKit's
// prefers-color-scheme follows.
// Guarantees: never blocks and never fails: without a bus or a portal, and for
// "no preference" or a value it does not know, GTK keeps its own default; only
// the portal's owner is listened to; a portal that starts or restarts later is
// read when it appears; a reply older than a change is dropped. Main thread only.
// Not here: what the page makes of the preference (its own theme setting).
#pragma once

#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace kelmor::platform {

class DesktopColorScheme {
public:
    // Follows the portal on the connection; a null connection follows nothing.
    explicit DesktopColorScheme(GDBusConnection* bus);
    ~DesktopColorScheme();
    DesktopColorScheme(const DesktopColorScheme&) = delete;
    DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::platform
