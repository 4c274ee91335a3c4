/*
 * The free functions look at windows of other clients from outside: each opens a connection to the
 * named display, asks the server and closes it again, except popup_menus, which hands over to
 * platform::testing. WmRequests instead keeps one connection for its lifetime, so that events
 * queue up between calls. The title searches share viewable, which walks the tree with
 * for_each_window and compares window_title. Xlib's error handler belongs to the whole process, so
 * functions that meet foreign windows swap in ignore_vanished first and restore the previous one
 * only after closing their connection.
 */
#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>
#include <functional>

namespace kelmor::desktop::testing {

namespace {

// A window may be destroyed between the tree query and the look at it; Xlib's
// default handler would end the test for that.
int ignore_vanished(Display*, XErrorEvent* e) {
    // A vanished window is expected, and the failed call tells its caller through its own result.
    // Other errors are printed, but the test goes on.
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    char text[256];
    XGetErrorText(e->display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "x_windows: X error %s (request %d)\n", text, e->request_code);
    return 0;
}

// Reads only _NET_WM_NAME of type UTF8_STRING; a window without it gives an empty title.
std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

// Calls visit(parent, window) for every window below the root, or only for
// the root's own children.
void for_each_window(Display* d, const std::function<void(Window, Window)>& visit, bool deep = true) {
    // The stack stands in for recursion. The root is never visited itself: with A and B below it
    // and C inside B, the visits are (root, A), (root, B), (B, C). When deep is false nothing is
    // pushed, so the loop ends after the root.
    std::vector<Window> pending = {DefaultRootWindow(d)};
    while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        // A window destroyed since it was pushed is skipped, and the walk goes on with the rest.
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) continue;
        for (unsigned int i = 0; i < n; ++i) {
            if (deep) pending.push_back(children[i]);
            visit(w, children[i]);
        }
        if (children) XFree(children);
    }
}

// With anywhere false only the root's children are searched, which misses windows that a window
// manager has put into frames. The result is empty both when nothing matches and when the display
// cannot be opened.
std::vector<unsigned long> viewable(const std::string& display, const std::string& title, bool anywhere,
                                    bool mapped_only = true) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    const auto previous = XSetErrorHandler(ignore_vanished);
    for_each_window(
        d,
        [&](Window, Window w) {
            XWindowAttributes a;
            // IsViewable also needs every ancestor mapped, so a mapped window inside an unmapped
            // frame does not count.
            if (!XGetWindowAttributes(d, w, &a) || (mapped_only && a.map_state != IsViewable)) return;
            // Either side at 64 or below rules the window out: 200x64 is dropped, 65x65 is kept.
            if (a.width <= 64 || a.height <= 64) return;
            if (window_title(d, w) == title) out.push_back(w);
        },
        anywhere);
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

}  // namespace

std::vector<unsigned long> viewable_windows(const std::string& display, const std::string& title) {
    return viewable(display, title, false);
}

std::vector<unsigned long> framed_windows(const std::string& display, const std::string& title) {
    return viewable(display, title, true);
}

std::vector<unsigned long> titled_windows(const std::string& display, const std::string& title) {
    return viewable(display, title, true, false);
}

bool window_manager_present(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with type None and no items, so the type and the
    // count decide.
    const bool present = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False),
                                            0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
                         type == XA_WINDOW && n == 1;
    if (data) XFree(data);
    XCloseDisplay(d);
    return present;
}

std::vector<unsigned long> popup_menus(const std::string& display) {
    return platform::testing::popup_windows(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
}

std::optional<std::pair<int, int>> window_origin(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_vanished);
    int x = 0, y = 0;
    Window child;
    // Translating the window's own (0, 0) gives screen coordinates even inside a frame: a
    // borderless frame at (100, 50) holding the window at (4, 24) gives (104, 74).
    const bool found = XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    if (!found) return std::nullopt;
    return std::pair{x, y};
}

std::optional<WindowBox> window_box(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_vanished);
    XWindowAttributes attributes{};
    WindowBox box;
    Window child;
    // The position in the attributes is relative to the parent, so only the size is taken from
    // them.
    const bool found = XGetWindowAttributes(d, window, &attributes) &&
                       XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &box.x, &box.y, &child);
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    if (!found) return std::nullopt;
    box.width = attributes.width;
    box.height = attributes.height;
    return box;
}

std::optional<unsigned long> transient_for(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_vanished);
    Window parent = None;
    XWindowAttributes attributes{};
    // XGetTransientForHint fails alike for a missing hint and a missing window. Reading the
    // attributes first tells them apart: 0 for a window without the hint, nothing for one that is
    // gone.
    const bool there = XGetWindowAttributes(d, window, &attributes);
    if (there && !XGetTransientForHint(d, window, &parent)) parent = None;
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    if (!there) return std::nullopt;
    return parent;
}

bool set_input_focus(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XSetInputFocus(d, window ? window : None, RevertToNone, CurrentTime);
    // The round trip makes the server handle the focus request before this returns.
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

std::optional<WindowState> window_state(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_vanished);
    std::optional<WindowState> out;
    XWindowAttributes a;
    if (XGetWindowAttributes(d, window, &a)) {
        WindowState s;
        s.viewable = a.map_state == IsViewable;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        const Atom wm_state = XInternAtom(d, "WM_STATE", False);
        if (XGetWindowProperty(d, window, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            // Xlib hands over 32-bit items as an array of long, even where long has 64 bits.
            if (format == 32 && n >= 1) s.wm_state = reinterpret_cast<long*>(data)[0];
            XFree(data);
        }
        // Cleared so that the next check cannot take the freed pointer for a result.
        data = nullptr;
        const Atom net_state = XInternAtom(d, "_NET_WM_STATE", False);
        const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
        if (XGetWindowProperty(d, window, net_state, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            const auto* atoms = reinterpret_cast<Atom*>(data);
            // One match among the atoms is enough, wherever it stands in the list.
            for (unsigned long i = 0; format == 32 && i < n; ++i) s.hidden = s.hidden || atoms[i] == hidden;
            XFree(data);
        }
        if (XWMHints* hints = XGetWMHints(d, window)) {
            // initial_state means something only when StateHint is set.
            s.asks_iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
            XFree(hints);
        }
        out = s;
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

bool request_iconify(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_CHANGE_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = IconicState;
    // Sent to the root with the substructure masks, the message reaches the window manager and
    // also a WmRequests on the same display. True means it was sent, not that the window was
    // minimized.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool tray_manager_present(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    // A tray manager claims its role by owning this selection, so having an owner is the whole
    // test.
    const bool present = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
    XCloseDisplay(d);
    return present;
}

std::vector<unsigned long> embedded_tray_icons(const std::string& display) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    const auto previous = XSetErrorHandler(ignore_vanished);
    const Atom xembed = XInternAtom(d, "_XEMBED_INFO", False);
    for_each_window(d, [&](Window parent, Window w) {
        // An icon directly below the root has not been taken in by a tray.
        if (parent == DefaultRootWindow(d)) return;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Any property type is accepted, because only the presence of _XEMBED_INFO matters; its
        // values are not examined.
        if (XGetWindowProperty(d, w, xembed, 0, 2, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            type != None)
            out.push_back(w);
        if (data) XFree(data);
    });
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

bool move_resize(const std::string& display, unsigned long window, int x, int y, int width, int height) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const auto previous = XSetErrorHandler(ignore_vanished);
    // Selected before the move is requested, or its ConfigureNotify could be missed. Event masks
    // are kept per client, so the owner's own selection is untouched.
    XSelectInput(d, window, StructureNotifyMask);
    XMoveResizeWindow(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(d);
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done) {
        while (!done && XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // All four values must match, so events from another layout in between are passed
            // over. Position is relative to the parent.
            done = e.type == ConfigureNotify && e.xconfigure.window == static_cast<Window>(window) &&
                   e.xconfigure.x == x && e.xconfigure.y == y && e.xconfigure.width == width &&
                   e.xconfigure.height == height;
        }
        if (done || std::chrono::steady_clock::now() > deadline) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // The queue is drained before polling, since events Xlib has already read would not wake
        // poll. Slices of 100 ms let the deadline be checked.
        poll(&p, 1, 100);
    }
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return done;
}

WmRequests::WmRequests(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    // Several clients may select SubstructureNotifyMask on the root, so this also works beside a
    // window manager.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // Once the server has answered, the selection is in force and later requests cannot slip by.
    XSync(d, False);
    display_ = d;
}

WmRequests::~WmRequests() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool WmRequests::wait_iconify(std::chrono::milliseconds timeout) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return false;
    const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Requests queued since construction count too. Events are consumed as they are read, so a
        // second call waits for another request.
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == change_state &&
                ev.xclient.data.l[0] == IconicState)
                return true;
        }
        // Unrelated events also wake poll, so the remaining time is worked out anew: of 500 ms,
        // 300 are left after a wake at 200. Less than 1 ms rounds down to 0 and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

}  // namespace kelmor::desktop::testing
