// x_watch.h — one top-level window of a display watched from outside, as a
// window manager sees it. Xlib stays in x_watch.cpp: its macros clash with GoogleTest.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::platform::testing {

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
    std::string title();                                          // _NET_WM_NAME
    std::pair<std::string, std::string> wm_class();               // WM_CLASS: instance and class
    std::vector<std::string> atoms(const char* property);         // e.g. _NET_WM_STATE
    std::vector<long> cardinals(const char* property);            // e.g. _NET_WM_ICON
    std::pair<int, int> min_size();                               // WM_NORMAL_HINTS, 0 when unset

private:
    void* display_ = nullptr;
    unsigned long window_;
};

}  // namespace kelmor::platform::testing
