/*
 * Looks at windows through Xlib connections separate from the application's and hands the results
 * back as plain C++ values. The free functions open a connection for one look and close it again,
 * while XWatch and CompositingStandIn hold theirs until destruction. A failed open leaves display_
 * null, so callers ask ok() before using an XWatch. Where a window may vanish in the middle of a
 * look, the process-wide Xlib error handler is swapped for one that ignores errors, and put back
 * only after XSync has brought in the errors still on their way.
 */
#include "support/x_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstring>

namespace kelmor::platform::testing {

namespace {
// The header keeps the connection as a void pointer so that it needs no Xlib include; this turns
// it back.
Display* x(void* d) { return static_cast<Display*>(d); }
}  // namespace

namespace {

// A window may go between a look at the tree and a look at it; Xlib's
// default handler would end the test for that.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<WindowPixels> window_pixels(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_errors);
    std::optional<WindowPixels> out;
    XWindowAttributes a;
    // A window that is not viewable has no pixels of its own on the screen, so the result stays
    // empty for it.
    if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
        // From the screen, not from the window: that is what the user sees.
        int x = 0, y = 0;
        // XTranslateCoordinates insists on a place for the child window; the value is not used.
        Window child;
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        // The server refuses a rectangle that reaches beyond the root window. XGetImage then
        // returns null and the result stays empty, so the window must lie wholly on the screen.
        if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, a.width, a.height, AllPlanes, ZPixmap)) {
            WindowPixels pixels{a.width, a.height, {}};
            pixels.rgb.reserve(static_cast<size_t>(a.width) * a.height);
            // Row by row, as WindowPixels::at() indexes them. The mask clears what lies above the
            // 24 colour bits: 0xFF102030 is stored as 0x102030.
            for (int row = 0; row < a.height; ++row)
                for (int col = 0; col < a.width; ++col)
                    pixels.rgb.push_back(static_cast<uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFFu);
            XDestroyImage(image);
            out = std::move(pixels);
        }
    }
    // Waits until the server has handled every request, so that late errors still meet the
    // ignoring handler and not the restored one.
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

std::vector<unsigned long> tooltip_windows(const std::string& display) {
    return popup_windows(display, "_NET_WM_WINDOW_TYPE_TOOLTIP");
}

std::vector<unsigned long> popup_windows(const std::string& display, const char* window_type) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    const auto previous = XSetErrorHandler(ignore_errors);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(d, window_type, False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    // The server lists the children from the bottom of the stack to the top, and keeping that
    // order puts the topmost window last in the result.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || !a.override_redirect)
                continue;
            Atom actual = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so up to 16 atoms are read, and XA_ATOM keeps a
            // property of another type from being taken for a list of atoms.
            if (XGetWindowProperty(d, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &count, &after,
                                   &data) == Success &&
                data) {
                const auto* atoms = reinterpret_cast<Atom*>(data);
                // A window may name several types in order of preference; a match at any place in
                // the list counts.
                for (unsigned long k = 0; k < count; ++k)
                    if (atoms[k] == tooltip) out.push_back(children[i]);
                XFree(data);
            }
        }
        if (children) XFree(children);
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return out;
}

// Creates a 1 by 1 window, never mapped, to carry the announcements and own the selection. Closing
// the connection in the destructor is enough to end the act: the server then destroys the window
// and frees the selection.
CompositingStandIn::CompositingStandIn(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // The root names the check window and the check window names itself. Clients compare the two
    // to tell a living window manager from a property left behind by an ended one.
    for (const Window w : {root, check})
        XChangeProperty(d, w, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    const char* name = "compositing stand-in";
    XChangeProperty(d, check, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::strlen(name)));
    Atom supported[] = {XInternAtom(d, "_NET_SUPPORTED", False), wm_check, XInternAtom(d, "_GTK_FRAME_EXTENTS", False)};
    XChangeProperty(d, root, supported[0], XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(supported),
                    3);
    // Taken after the properties are written, so a client that notices the new owner finds them in
    // place.
    XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), check, CurrentTime);
    XSync(d, False);
    display_ = d;
}

CompositingStandIn::~CompositingStandIn() {
    if (display_) XCloseDisplay(x(display_));
}

XWatch::XWatch(const std::string& display, unsigned long window) : window_(window) {
    display_ = XOpenDisplay(display.c_str());
    // Without this mask the server would send no UnmapNotify. Because it is set on construction,
    // an unmap that comes before wait_unmapped() is called waits in the queue and is still found.
    if (display_) XSelectInput(x(display_), window_, StructureNotifyMask);
}

XWatch::~XWatch() {
    if (display_) XCloseDisplay(x(display_));
}

// Asks the client to close the window by a message and does not destroy it, so the program can
// still react or refuse. With an empty event mask the event goes to the client that created the
// window.
void XWatch::request_close() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(x(display_), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x(display_), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x(display_), window_, False, NoEventMask, &e);
    // No reply is awaited here, so without the flush the message could stay in Xlib's output
    // buffer.
    XFlush(x(display_));
}

bool XWatch::wait_unmapped(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // XPending also counts events already read from the socket, for which poll would not wake;
        // hence the queue is emptied first.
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
    // The length is in 32-bit units, so up to 4 MiB are read, enough for large icon lists. On
    // success the caller owns data and frees it with XFree.
    return XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format, &count,
                              &after, &data) == Success &&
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
        // Either string may be missing; its half of the pair then stays empty.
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
    // Xlib delivers 32-bit items as an array of long, even where long has 64 bits, so the cast
    // fits format 32 alone. Other formats give an empty list.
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
    // The flag tells a minimum size that was set from fields that merely hold zero.
    if (!XGetWMNormalHints(x(display_), window_, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
}

ScreenRect XWatch::geometry() {
    // A window that is gone is an answer, not a reason to end the test.
    const auto previous = XSetErrorHandler(ignore_errors);
    XWindowAttributes attr{};
    ScreenRect out;
    if (XGetWindowAttributes(x(display_), window_, &attr)) {
        Window child = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the window's own origin is translated to the root.
        if (XTranslateCoordinates(x(display_), window_, attr.root, 0, 0, &out.x, &out.y, &child)) {
            out.width = attr.width;
            out.height = attr.height;
        }
    }
    XSync(x(display_), False);
    XSetErrorHandler(previous);
    return out;
}

}  // namespace kelmor::platform::testing
