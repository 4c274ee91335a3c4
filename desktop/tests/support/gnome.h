// gnome.h — GNOME Shell 43 on a test's private desktop, as a test peer: the
// shell alone on the desktop's X display, nested under Wayland in a window
// there, or a whole login through gnome-session; and what the shell and the
// session manager say over the desktop's session bus.
// Guarantees: a stand-in system bus of its own (the shell dies at start
// without one); everything it starts ends with the desktop; every wait is
// bounded.
#pragma once

#include "support/desktop.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::desktop::testing {

using namespace std::chrono_literals;

// Why the GNOME tests cannot run here (gnome-shell or gnome-session is not
// installed), or nothing.
std::optional<std::string> gnome_missing();

class Gnome {
public:
    enum class Mode {
        x11,      // gnome-shell --x11 on the desktop's display
        wayland,  // gnome-shell --nested --wayland in a window on that display
        login,    // gnome-session --session=gnome, as a display manager starts it (X11)
    };
    // Installs the application's menu entry for the user first, so that the
    // shell matches its windows to it; a login also runs the autostart entry.
    struct Setup {
        std::string menu_entry;  // the text of the application's .desktop file
        std::string desktop_file = "app.kelmor.desktop.desktop";
        std::optional<std::string> autostart_exec;  // a login's start-at-login entry runs this
    };
    Gnome(platform::testing::Desktop& desktop, Mode mode, const Setup& setup);
    ~Gnome();
    Gnome(const Gnome&) = delete;
    Gnome& operator=(const Gnome&) = delete;

    // Waits until the shell answers on the bus with its overview open, as a
    // login leaves it; false when it did not.
    bool wait_overview();
    std::optional<bool> overview_active();
    bool set_overview(bool active);

    // The environment of a program started in this session (under Wayland
    // on the nested compositor).
    std::map<std::string, std::string> env() const;
    // What the shell and the session manager wrote so far, for failure messages.
    std::string transcript();

    // The shell's own view of a window of the application (Wayland: through
    // org.gnome.Shell.Introspect, which the test's bus name is let to ask).
    struct ShellWindow {
        bool hidden = false;
        bool focused = false;
        int width = 0;  // 0 until it has drawn
    };
    std::optional<ShellWindow> shell_window(const std::string& app_id);

    // The session manager's registered clients: application id and process id.
    struct Client {
        std::string app_id;
        uint32_t pid = 0;
    };
    std::vector<Client> clients();
    // Its inhibitors: application id, reason and flags (1 holds a logout).
    struct Inhibitor {
        std::string app_id;
        std::string reason;
        uint32_t flags = 0;
    };
    std::vector<Inhibitor> inhibitors();
    // Logs out as the user's `gnome-session-quit --logout --no-prompt`.
    bool log_out();
    // Whether the session manager (a login) has ended.
    bool session_ended(std::chrono::milliseconds timeout);

private:
    platform::testing::Desktop& desktop_;
    Mode mode_;
    std::string system_bus_;
    std::string wayland_display_;
    void* bus_ = nullptr;  // the test's own connection to the session bus
    platform::testing::Child* system_bus_daemon_ = nullptr;
    platform::testing::Child* shell_ = nullptr;
};

// Activates an application's exported action as GNOME Shell's app menu does
// (org.gtk.Actions on the application's object path); false when the call
// failed, with the error in `error`.
bool activate_action(const std::string& bus_address, const std::string& app_id, const std::string& action,
                     std::string* error = nullptr);

}  // namespace kelmor::desktop::testing
