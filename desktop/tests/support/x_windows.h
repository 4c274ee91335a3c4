// x_windows.h — the application's windows on a test display, found from outside.
// Xlib stays in x_windows.cpp: its macros clash with GoogleTest.
#pragma once

#include "support/x_watch.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::desktop::testing {

// Top-level windows with this title that are mapped and viewable, larger than
// a tray icon (the indicator's fallback icon window shares the title).
std::vector<unsigned long> viewable_windows(const std::string& display, const std::string& title);
// The same, also inside the frames a window manager puts windows into.
std::vector<unsigned long> framed_windows(const std::string& display, const std::string& title);
// Windows with this title anywhere, larger than a tray icon, whether mapped
// or not (a minimized window is unmapped).
std::vector<unsigned long> titled_windows(const std::string& display, const std::string& title);

// Whether a window manager has announced itself on the display
// (_NET_SUPPORTING_WM_CHECK).
bool window_manager_present(const std::string& display);

// The popped-up menus shown on the display (override-redirect windows of the
// popup menu type).
std::vector<unsigned long> popup_menus(const std::string& display);

// Where the window's top left corner is on the screen; nothing when the
// display cannot be opened or the window is gone.
std::optional<std::pair<int, int>> window_origin(const std::string& display, unsigned long window);

// Where the window is on the screen and how large it is.
struct WindowBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
std::optional<WindowBox> window_box(const std::string& display, unsigned long window);

// The window this one is a dialog of (WM_TRANSIENT_FOR); 0 when it names
// none, nothing when the display cannot be opened or the window is gone.
std::optional<unsigned long> transient_for(const std::string& display, unsigned long window);

using platform::testing::window_pixels;
using platform::testing::WindowPixels;

// Gives the keyboard focus to that window, or to no window at all (0), as a
// window manager would; false when the display cannot be opened.
bool set_input_focus(const std::string& display, unsigned long window);

// How the window stands with a window manager: mapped and viewable, and the
// state the manager gave it (WM_STATE: 1 normal, 3 iconic; 0 while unmanaged)
// and whether it marks it hidden (_NET_WM_STATE_HIDDEN); and whether the
// window itself asks to be mapped iconic (WM_HINTS initial state).
struct WindowState {
    bool viewable = false;
    long wm_state = 0;
    bool hidden = false;
    bool asks_iconic = false;
};
std::optional<WindowState> window_state(const std::string& display, unsigned long window);

// Asks the window manager to iconify (minimize) the window, as a panel's
// minimize button does; false when the display cannot be opened.
bool request_iconify(const std::string& display, unsigned long window);

// Whether a system tray (an XEmbed tray manager) runs on the display's
// first screen.
bool tray_manager_present(const std::string& display);

// Tray icons that a tray has taken in: viewable windows anywhere below the
// root that carry XEmbed information and whose parent is not the root.
std::vector<unsigned long> embedded_tray_icons(const std::string& display);

// Moves and resizes a window as its parent's owner would (a tray laying out
// its icons) and waits, bounded, for the ConfigureNotify with that geometry:
// the server has done it, and the window's owner has the same event queued
// (a tray may lay the icon out again at once). False when the display
// cannot be opened or no such event came.
bool move_resize(const std::string& display, unsigned long window, int x, int y, int width, int height);

// The requests a window manager answers, seen from the moment it is made:
// without a window manager on the display they reach nobody else.
class WmRequests {
public:
    explicit WmRequests(const std::string& display);
    ~WmRequests();
    WmRequests(const WmRequests&) = delete;
    WmRequests& operator=(const WmRequests&) = delete;

    // Waits, bounded, for a request to iconify (minimize) a window.
    bool wait_iconify(std::chrono::milliseconds timeout);

private:
    void* display_ = nullptr;
};

}  // namespace kelmor::desktop::testing
