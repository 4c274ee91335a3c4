/*
 * Feeds keys into a test display through an xdotool process and competes for keys through an xcb
 * connection of its own. XGrabber's constructor leaves the symbol table null when the connection
 * fails, and ok() reports just that, so grab() and wait_press() return false on a dead display. A
 * grab has to be granted before wait_press() is called, because presses reach this connection
 * through its grabs on the root window.
 */
#include "support/x_keys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <poll.h>

#include <cstdlib>
#include <thread>

namespace kelmor::platform::testing {

bool xdotool(Desktop& desktop, const std::vector<std::string>& args) {
    std::vector<std::string> argv{XDOTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto status = desktop.start(argv).wait_exit(30s);
    return status && *status == 0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Looked at only after a failed try, so the condition runs at least once even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct XGrabber::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
};

XGrabber::XGrabber(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(impl_->conn)) return;
    impl_->root = xcb_setup_roots_iterator(xcb_get_setup(impl_->conn)).data->root;
    impl_->symbols = xcb_key_symbols_alloc(impl_->conn);
}

XGrabber::~XGrabber() {
    if (impl_->symbols) xcb_key_symbols_free(impl_->symbols);
    xcb_disconnect(impl_->conn);
}

bool XGrabber::ok() const { return impl_->symbols != nullptr; }

bool XGrabber::grab(uint16_t modifiers, uint32_t keysym) {
    if (!ok()) return false;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(impl_->symbols, keysym);
    if (!codes) return false;
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    // The list ends with XCB_NO_SYMBOL, so finding it first means no key carries the keysym.
    if (code == XCB_NO_SYMBOL) return false;
    auto cookie = xcb_grab_key_checked(impl_->conn, 0, impl_->root, modifiers, code, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* e = xcb_request_check(impl_->conn, cookie);
    const bool granted = e == nullptr;
    std::free(e);
    return granted;
}

bool XGrabber::wait_press(std::chrono::milliseconds timeout) {
    if (!ok()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Queued events are drained before poll, since events xcb has already read no longer make
        // the socket readable.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(impl_->conn)) {
            // The mask drops the top bit, which marks events sent by other clients.
            const bool press = (ev->response_type & 0x7f) == XCB_KEY_PRESS;
            std::free(ev);
            if (press) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(impl_->conn)) return false;
        pollfd p{xcb_get_file_descriptor(impl_->conn), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace kelmor::platform::testing
