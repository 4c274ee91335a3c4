// x_watch.h — one top-level window of a display watched from outside, as a
// window manager sees it. Xlib stays in x_watch.cpp: its macros clash with GoogleTest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::platform::testing {

// A rectangle on the screen, in root window coordinates.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// What the screen shows of a window, as 0xRRGGBB values, row by row.
struct WindowPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};
// Nothing when the display cannot be opened or the window is gone.
std::optional<WindowPixels> window_pixels(const std::string& display, unsigned long window);

// The tooltip windows shown on the display (override-redirect windows of the
// tooltip type), topmost last.
std::vector<unsigned long> tooltip_windows(const std::string& display);
// The same for windows of another type ("_NET_WM_WINDOW_TYPE_POPUP_MENU").
std::vector<unsigned long> popup_windows(const std::string& display, const char* window_type);

// What a compositing window manager announces to clients, without managing
// any window: the compositing selection, and that it reads GTK's frame
// extents. GTK then gives its windows a frame with a shadow, as under such a
// desktop (openbox announces no frame extents, so GTK draws none there). For
// as long as the object lives.
class CompositingStandIn {
public:
    explicit CompositingStandIn(const std::string& display);
    ~CompositingStandIn();
    CompositingStandIn(const CompositingStandIn&) = delete;
    CompositingStandIn& operator=(const CompositingStandIn&) = delete;
    bool ok() const { return display_ != nullptr; }

private:
    void* display_ = nullptr;
};

class XWatch {
public:
    XWatch(const std::string& display, unsigned long window);
    ~XWatch();
    XWatch(const XWatch&) = delete;
    XWatch& operator=(const XWatch&) = delete;

    bool ok() const { return display_ != nullptr; }
    // Sends what the desktop's close button sends (WM_DELETE_WINDOW).
    void request_close();
    // Waits, bounded, for the window to be unmapped.
    bool wait_unmapped(std::chrono::milliseconds timeout);

    // Properties a window manager reads.
    std::string title();                                   // _NET_WM_NAME
    std::pair<std::string, std::string> wm_class();        // WM_CLASS: instance and class
    std::vector<std::string> atoms(const char* property);  // e.g. _NET_WM_STATE
    std::vector<long> cardinals(const char* property);     // e.g. _NET_WM_ICON
    std::pair<int, int> min_size();                        // WM_NORMAL_HINTS, 0 when unset
    // Where the window is on the screen and how large; empty once it is gone.
    ScreenRect geometry();

private:
    void* display_ = nullptr;
    unsigned long window_;
};

}  // namespace kelmor::platform::testing
