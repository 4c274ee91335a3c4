#include "support/x_watch.h"

#include <X11/Xlib.h>
#include <poll.h>

namespace kelmor::platform::testing {

namespace {
Display* x(void* d) { return static_cast<Display*>(d); }
}  // namespace

XWatch::XWatch(const std::string& display, unsigned long window) : window_(window) {
    display_ = XOpenDisplay(display.c_str());
    if (display_) XSelectInput(x(display_), window_, StructureNotifyMask);
}

XWatch::~XWatch() {
    if (display_) XCloseDisplay(x(display_));
}

void XWatch::request_close() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(x(display_), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x(display_), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x(display_), window_, False, NoEventMask, &e);
    XFlush(x(display_));
}

bool XWatch::wait_unmapped(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(x(display_))) {
            XEvent e;
            XNextEvent(x(display_), &e);
            if (e.type == UnmapNotify && e.xunmap.window == window_) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(x(display_)), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace kelmor::platform::testing
