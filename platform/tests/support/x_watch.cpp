#include "support/x_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

namespace {

// The whole property as 8-, 32- (as long) or atom items; false when absent.
bool read_property(Display* d, unsigned long window, const char* name, Atom type, int& format, unsigned long& count,
                   unsigned char*& data) {
    Atom actual = 0;
    unsigned long after = 0;
    return XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format,
                              &count, &after, &data) == Success &&
           data != nullptr;
}

}  // namespace

std::string XWatch::title() {
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (read_property(x(display_), window_, "_NET_WM_NAME", XInternAtom(x(display_), "UTF8_STRING", False), format,
                      count, data))
        out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

std::pair<std::string, std::string> XWatch::wm_class() {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(x(display_), window_, &hint)) {
        if (hint.res_name) out.first = hint.res_name;
        if (hint.res_class) out.second = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

std::vector<std::string> XWatch::atoms(const char* property) {
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (read_property(x(display_), window_, property, XA_ATOM, format, count, data)) {
        const auto* list = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(x(display_), list[i]);
            out.emplace_back(name);
            XFree(name);
        }
    }
    if (data) XFree(data);
    return out;
}

std::vector<long> XWatch::cardinals(const char* property) {
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (read_property(x(display_), window_, property, AnyPropertyType, format, count, data) && format == 32) {
        const auto* list = reinterpret_cast<long*>(data);
        out.assign(list, list + count);
    }
    if (data) XFree(data);
    return out;
}

std::pair<int, int> XWatch::min_size() {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(x(display_), window_, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
}

}  // namespace kelmor::platform::testing
