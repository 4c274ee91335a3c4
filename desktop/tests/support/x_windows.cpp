#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelmor::desktop::testing {

namespace {

std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

}  // namespace

std::vector<unsigned long> viewable_windows(const std::string& display, const std::string& title) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
            if (a.width <= 64 || a.height <= 64) continue;
            if (window_title(d, children[i]) == title) out.push_back(children[i]);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace kelmor::desktop::testing
