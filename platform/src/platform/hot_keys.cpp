/*
 * Grabs hot keys on the X root window over a connection of its own and calls their handlers on a
 * listener thread. The public calls become jobs in a queue guarded by jobs_mu; an eventfd wakes
 * the listener, which runs them between X events while the caller waits on a future. The
 * registrations therefore belong to the listener and need no lock. A handler may call back in,
 * since a call made on the listener thread runs directly. Once the listener has stopped, or never
 * started, calls are answered at once without queueing.
 */
#include "platform/hot_keys.h"

#include "platform/xkb_repeat.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelmor::platform {

namespace {

// X keysyms (X11/keysymdef.h, XF86keysym.h) of the KeyboardEvent code names.
std::optional<uint32_t> keysym_for(std::string_view code) {
    // Reads a prefix followed by one or two digits within the range: "F12" gives 12, while "F36"
    // and "F1x" give nothing.
    auto numbered = [&](std::string_view prefix, unsigned first, unsigned last) -> std::optional<unsigned> {
        if (!code.starts_with(prefix) || code.size() == prefix.size() || code.size() > prefix.size() + 2)
            return std::nullopt;
        unsigned n = 0;
        for (char c : code.substr(prefix.size())) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        // A lone 0 passes ("Digit0"), a leading one does not ("F01"), so a key has one spelling.
        if (code[prefix.size()] == '0' && code.size() > prefix.size() + 1) return std::nullopt;
        if (n < first || n > last) return std::nullopt;
        return n;
    };
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return 0x61u + static_cast<uint32_t>(code[3] - 'A');  // the lower-case letter
    if (auto n = numbered("Digit", 0, 9)) return 0x30u + *n;
    // "Numpad5" gives 0xffb5. Names such as "NumpadAdd" are too long for numbered and are found in
    // the table below.
    if (auto n = numbered("Numpad", 0, 9)) return 0xffb0u + *n;
    // The count starts at F1, hence the minus one: "F12" gives 0xffbe + 11 = 0xffc9.
    if (auto n = numbered("F", 1, 35)) return 0xffbeu + *n - 1;

    // clang-format off
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 46> table{{
        {"Backquote", 0x60},         {"Backslash", 0x5c},        {"BracketLeft", 0x5b},
        {"BracketRight", 0x5d},      {"Comma", 0x2c},            {"Equal", 0x3d},
        {"Minus", 0x2d},             {"Period", 0x2e},           {"Quote", 0x27},
        {"Semicolon", 0x3b},         {"Slash", 0x2f},            {"IntlBackslash", 0x3c},
        {"Space", 0x20},             {"Backspace", 0xff08},      {"Tab", 0xff09},
        {"Enter", 0xff0d},           {"Pause", 0xff13},          {"ScrollLock", 0xff14},
        {"Escape", 0xff1b},          {"Home", 0xff50},           {"ArrowLeft", 0xff51},
        {"ArrowUp", 0xff52},         {"ArrowRight", 0xff53},     {"ArrowDown", 0xff54},
        {"PageUp", 0xff55},          {"PageDown", 0xff56},       {"End", 0xff57},
        {"PrintScreen", 0xff61},     {"Insert", 0xff63},         {"NumLock", 0xff7f},
        {"NumpadEnter", 0xff8d},     {"NumpadMultiply", 0xffaa}, {"NumpadAdd", 0xffab},
        {"NumpadSubtract", 0xffad},  {"NumpadDecimal", 0xffae},  {"NumpadDivide", 0xffaf},
        {"NumpadEqual", 0xffbd},     {"CapsLock", 0xffe5},       {"Delete", 0xffff},
        {"AudioVolumeDown", 0x1008ff11}, {"AudioVolumeMute", 0x1008ff12}, {"AudioVolumeUp", 0x1008ff13},
        {"MediaPlayPause", 0x1008ff14},  {"MediaStop", 0x1008ff15},       {"MediaTrackPrevious", 0x1008ff16},
        {"MediaTrackNext", 0x1008ff17},
    }};
    // clang-format on
    for (const auto& [name, sym] : table)
        if (name == code) return sym;
    // X has one play key; the separate pause key has a keysym of its own.
    if (code == "MediaPlay") return 0x1008ff14;
    if (code == "MediaPause") return 0x1008ff31;
    return std::nullopt;
}

// The modifiers a hot key can ask for, and those a press is compared on. Control with NumLock on
// Mod2 arrives as 0x14 and is masked to 0x04, so the lock keys do not matter.
constexpr uint16_t kCoreModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

uint16_t x_modifiers(const HotKey& key) {
    uint16_t mods = 0;
    if (key.has(HotKey::shift)) mods |= XCB_MOD_MASK_SHIFT;
    if (key.has(HotKey::control)) mods |= XCB_MOD_MASK_CONTROL;
    if (key.has(HotKey::alt)) mods |= XCB_MOD_MASK_1;
    if (key.has(HotKey::super)) mods |= XCB_MOD_MASK_4;
    return mods;
}

HotKeyError unavailable(std::string text) { return HotKeyError(HotKeyError::Kind::Unavailable, std::move(text)); }

// One granted hot key. Its modifiers hold no lock bits; grab and ungrab add those, and both must
// cover the same combinations.
struct Registration {
    HotKey key;
    uint16_t modifiers;
    // More than one when several keys of the keyboard give the same keysym.
    std::vector<xcb_keycode_t> keycodes;
    HotKeyHandler handler;
    bool down = false;  // pressed and not yet released: further presses are repeats

    bool has_keycode(xcb_keycode_t code) const {
        for (auto c : keycodes)
            if (c == code) return true;
        return false;
    }
};

}  // namespace

struct X11HotKeys::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    // Kept when the keymap has no Num_Lock key or the server does not answer.
    uint16_t num_lock = XCB_MOD_MASK_2;
    int wake_fd = -1;
    std::thread listener;
    // Set before the constructor returns, hence before a job or handler can compare against it.
    std::thread::id listener_id;

    std::mutex jobs_mu;
    std::deque<std::function<void()>> jobs;  // guarded by jobs_mu
    // Set by the destructor; the listener leaves after the batch it took together with this flag.
    bool quit = false;                       // guarded by jobs_mu
    bool stopped = false;                    // guarded by jobs_mu; no job runs any more
    std::string down_reason;                 // set before stopped; why calls fail

    std::vector<Registration> registrations;  // listener thread only
    // Atomic because it is read outside the listener thread.
    std::atomic<uint64_t> presses_seen{0};

    explicit Impl(std::string_view display);
    ~Impl();

    // Runs f on the listener thread and answers its result; when the listener
    // no longer runs, answers fallback(reason) instead.
    template <typename F, typename G>
    auto call(F f, G fallback) -> decltype(f()) {
        // The listener cannot wait for itself: a handler that registers a key would block for good
        // on a job that nobody runs.
        if (std::this_thread::get_id() == listener_id) return f();
        using R = decltype(f());
        std::promise<R> promise;
        auto future = promise.get_future();
        {
            std::lock_guard lock(jobs_mu);
            // Tested under the lock that run() holds while it sets stopped and takes the last
            // jobs. A job is thus either in that last batch or refused here, and no caller is left
            // waiting.
            if (stopped) return fallback(down_reason);
            // Capturing by reference works because this frame stays until the future is answered.
            jobs.emplace_back([&] { promise.set_value(f()); });
        }
        wake();
        return future.get();
    }

    void wake() {
        const uint64_t one = 1;
        // A failed write can be ignored: a counter too full to add to is already readable, so the
        // listener wakes anyway.
        ignore_result(::write(wake_fd, &one, sizeof one));
    }
    static void ignore_result(ssize_t) {}

    void run();
    bool run_jobs();
    void handle(xcb_generic_event_t* event);
    void dispatch(Registration& r, KeyState state, uint32_t time);
    void find_num_lock();
    // Each state of the two locks: with NumLock on Mod2 these are 0, 2, 16 and 18.
    std::vector<uint16_t> lock_variants() const {
        return {0, XCB_MOD_MASK_LOCK, num_lock, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num_lock)};
    }
    Registration* find(const HotKey& key) {
        for (auto& r : registrations)
            if (r.key == key) return &r;
        return nullptr;
    }
    // Answers the first error code; the server has acted on every ungrab when it returns.
    std::optional<uint8_t> ungrab(const Registration& r) {
        // All requests go out before the first check, so the waits overlap instead of costing a
        // round trip each.
        std::vector<xcb_void_cookie_t> cookies;
        for (auto code : r.keycodes)
            for (auto variant : lock_variants())
                cookies.push_back(
                    xcb_ungrab_key_checked(conn, code, root, static_cast<uint16_t>(r.modifiers | variant)));
        std::optional<uint8_t> failed;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
                if (!failed) failed = e->error_code;
                std::free(e);
            }
        }
        return failed;
    }
    tl::expected<void, HotKeyError> grab(const HotKey& key, HotKeyHandler handler);
    tl::expected<void, HotKeyError> release(const HotKey& key);
    // Also records the reason, so it belongs on the listener thread. An xcb connection error is
    // final; the connection does not recover.
    bool connection_lost() {
        if (!xcb_connection_has_error(conn)) return false;
        down_reason = "the connection to the X display was lost";
        return true;
    }
};

// Does not throw when the display cannot be reached: stopped and down_reason are set, no thread
// starts, and later calls give that reason. No lock is needed, as no other thread knows the object
// yet.
X11HotKeys::Impl::Impl(std::string_view display) {
    const std::string name(display);
    // Null makes xcb take the display from the environment, which is also where the name for the
    // message comes from.
    conn = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    const char* shown = !name.empty() ? name.c_str() : std::getenv("DISPLAY");
    const std::string what = shown && *shown ? std::string("the X display ") + shown : "an X display";
    // xcb_connect returns an object even on failure, so the error must be asked for, and the
    // destructor still disconnects it.
    if (xcb_connection_has_error(conn)) {
        stopped = true;
        down_reason = "cannot connect to " + what;
        return;
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        stopped = true;
        down_reason = "cannot create the hot-key listener's wake-up descriptor";
        return;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    symbols = xcb_key_symbols_alloc(conn);
    // Needs the symbols, and comes before the thread starts, so num_lock is fixed before a key is
    // grabbed.
    find_num_lock();
    // X sends a held key's repeats as a release and a press each, which cannot
    // be told from the user pressing again; with detectable auto-repeat the
    // server sends only presses, and presses of a key that is down are dropped.
    // A server without XKB still works, its held keys repeating as taps.
    kelmor_xkb_detectable_repeat(conn);
    listener = std::thread([this] { run(); });
    listener_id = listener.get_id();
}

// The listener is joined first because it still ungrabs over the connection while leaving. The
// tests cover a constructor that gave up early. Must not be called from a handler: the listener
// cannot join itself.
X11HotKeys::Impl::~Impl() {
    if (listener.joinable()) {
        {
            std::lock_guard lock(jobs_mu);
            // Set before the wake-up, so that the loop finds it when it comes round.
            quit = true;
        }
        wake();
        listener.join();
    }
    if (symbols) xcb_key_symbols_free(symbols);
    if (wake_fd >= 0) ::close(wake_fd);
    xcb_disconnect(conn);
}

// NumLock is whichever modifier carries the Num_Lock key; Mod2 on nearly every keymap.
void X11HotKeys::Impl::find_num_lock() {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0xff7f);
    if (!codes) return;
    auto* map = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (map) {
        const xcb_keycode_t* mods = xcb_get_modifier_mapping_keycodes(map);
        const int per = map->keycodes_per_modifier;
        // The map has eight rows of per key codes, one row for each modifier bit, with 0 in unused
        // places. Num_Lock in row 4 gives 1 << 4 = 16, which is Mod2.
        for (int m = 0; m < 8; ++m)
            for (int i = 0; i < per; ++i)
                for (const xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c)
                    if (mods[m * per + i] == *c && *c != 0) num_lock = static_cast<uint16_t>(1u << m);
        std::free(map);
    }
    std::free(codes);
}

// All or nothing: the key is registered once every key code and lock combination has been granted,
// and a refusal gives back those that were. The handler is kept in the registration on success.
tl::expected<void, HotKeyError> X11HotKeys::Impl::grab(const HotKey& key, HotKeyHandler handler) {
    if (connection_lost()) return tl::unexpected(unavailable(down_reason));
    // A second registration is refused; the first handler stays in place.
    if (find(key)) return tl::unexpected(HotKeyError(HotKeyError::Kind::Taken, "the hot key is registered already"));
    const auto sym = keysym_for(key.code);
    if (!sym) return tl::unexpected(HotKeyError(HotKeyError::Kind::NoKey, "X knows no key " + key.code));
    Registration r{key, x_modifiers(key), {}, std::move(handler)};
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, *sym)) {
        for (const xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) r.keycodes.push_back(*c);
        std::free(codes);
    }
    // The name can be known while no key of the current keyboard gives its keysym.
    if (r.keycodes.empty())
        return tl::unexpected(HotKeyError(HotKeyError::Kind::NoKey, "the keyboard has no key " + key.code));

    // Lock and NumLock count as modifiers to X: grab every combination of them.
    std::vector<xcb_void_cookie_t> cookies;
    // A keysym on two keys takes 2 x 4 = 8 grabs. The asynchronous modes keep keyboard and pointer
    // events flowing to other programs while the hot key is held.
    for (auto code : r.keycodes)
        for (auto variant : lock_variants())
            cookies.push_back(xcb_grab_key_checked(conn, 0, root, static_cast<uint16_t>(r.modifiers | variant), code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<uint8_t> refused;
    for (auto cookie : cookies) {
        if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
            // An access error wins over others, since it tells the caller that another client
            // holds the keys; otherwise the first error stays.
            if (!refused || e->error_code == XCB_ACCESS) refused = e->error_code;
            std::free(e);
        }
    }
    // On a lost connection the checks come back without an error, which would look like a grant.
    if (connection_lost()) return tl::unexpected(unavailable(down_reason));
    if (refused) {
        // Let go of the variants that were granted; another client's grabs stay its own.
        ungrab(r);
        if (*refused == XCB_ACCESS)
            return tl::unexpected(
                HotKeyError(HotKeyError::Kind::Taken, "another X client has grabbed this key combination"));
        return tl::unexpected(HotKeyError(HotKeyError::Kind::Taken,
                                          "the X server refused the grab (error " + std::to_string(*refused) + ")"));
    }
    registrations.push_back(std::move(r));
    return {};
}

// The registration goes before the server is asked, so its handler is not called again even when
// the ungrab fails.
tl::expected<void, HotKeyError> X11HotKeys::Impl::release(const HotKey& key) {
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        if (it->key != key) continue;
        // Moved out first: erasing destroys the element, and ungrab still needs its key codes.
        const Registration r = std::move(*it);
        registrations.erase(it);
        if (connection_lost()) return tl::unexpected(unavailable(down_reason));
        const auto failed = ungrab(r);
        if (connection_lost()) return tl::unexpected(unavailable(down_reason));
        if (failed)
            return tl::unexpected(
                unavailable("the X server refused to release the grab (error " + std::to_string(*failed) + ")"));
        return {};
    }
    // A key that is not registered counts as released.
    return {};
}

// The jobs are taken out under the lock and run without it, so callers can queue more meanwhile.
// Because quit is read at the same moment, whatever was queued before it still runs.
bool X11HotKeys::Impl::run_jobs() {
    std::deque<std::function<void()>> batch;
    bool leave;
    {
        std::lock_guard lock(jobs_mu);
        batch.swap(jobs);
        leave = quit;
    }
    for (auto& job : batch) job();
    return leave;
}

void X11HotKeys::Impl::run() {
    const int x_fd = xcb_get_file_descriptor(conn);
    for (;;) {
        if (run_jobs()) break;
        // Jobs read replies from the socket and may queue events on the way,
        // so the queue is drained after them, before sleeping.
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            handle(event);
            std::free(event);
        }
        if (connection_lost()) break;
        {
            // Work that came in while events were handled is run without sleeping first.
            std::lock_guard lock(jobs_mu);
            if (!jobs.empty() || quit) continue;
        }
        // No timeout: an X event or a wake-up ends the wait.
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // An interrupted wait counts as a wake-up, and the loop simply goes round.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            down_reason = "the hot-key listener could not wait for the X display";
            break;
        }
        uint64_t count;
        // Resets the counter, however many wake-ups it holds. The descriptor does not block, so
        // the read returns at once when only the X socket was ready.
        ignore_result(::read(wake_fd, &count, sizeof count));
    }
    if (!xcb_connection_has_error(conn)) {
        for (const auto& r : registrations) ungrab(r);  // nobody is left to hear a failure
    }
    registrations.clear();
    // A reason recorded earlier, such as the lost connection, says more and is kept.
    if (down_reason.empty()) down_reason = "the hot-key listener has stopped";
    // Callers that queued work before the stop get their answer; later ones
    // are answered from the reason without queueing.
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard lock(jobs_mu);
        // Set in the same locked step that takes the remaining jobs; between two steps a caller
        // could queue one that nobody would run.
        stopped = true;
        rest.swap(jobs);
    }
    for (auto& job : rest) job();
}

void X11HotKeys::Impl::dispatch(Registration& r, KeyState state, uint32_t time) {
    // A copy: the handler may unregister its own hot key.
    const HotKeyHandler handler = r.handler;
    // After the handler returns, r must not be touched: registering or unregistering a key can
    // move or destroy the elements of the vector. That is why both callers return right after
    // dispatching.
    const HotKey key = r.key;
    if (handler) handler(HotKeyEvent{key, state, time});
}

void X11HotKeys::Impl::handle(xcb_generic_event_t* event) {
    // The top bit marks an event made with SendEvent and is not part of the type.
    switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS: {
            const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
            const uint16_t mods = e->state & kCoreModifiers;
            // Counts by key code alone, before modifiers are compared, so repeats and presses with
            // other modifiers count too. The break keeps it to one for each event.
            for (const auto& r : registrations) {
                if (r.has_keycode(e->detail)) {
                    presses_seen.fetch_add(1);
                    break;
                }
            }
            for (auto& r : registrations) {
                // The modifiers must match exactly: with Control+A registered, Control+Shift+A
                // does not fire it.
                if (!r.has_keycode(e->detail) || r.modifiers != mods) continue;
                if (r.down) return;  // an auto-repeat of the held key
                // Set before the handler runs, because r may be gone afterwards.
                r.down = true;
                dispatch(r, KeyState::pressed, e->time);
                return;
            }
            return;
        }
        case XCB_KEY_RELEASE: {
            // Matched on the key alone: the modifiers may be let go first.
            const auto* e = reinterpret_cast<const xcb_key_release_event_t*>(event);
            for (auto& r : registrations) {
                // With Control+A and Alt+A registered both share a key code; the down flag picks
                // the one whose press was reported.
                if (!r.down || !r.has_keycode(e->detail)) continue;
                r.down = false;
                dispatch(r, KeyState::released, e->time);
                return;
            }
            return;
        }
        case XCB_MAPPING_NOTIFY:
            // FIXME: grabs made before a keyboard mapping change keep their old key codes.
            xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            return;
        default: return;
    }
}

X11HotKeys::X11HotKeys(std::string_view display) : impl_(std::make_unique<Impl>(display)) {}

X11HotKeys::~X11HotKeys() = default;

// Waits for the server's answer, so the result tells whether the grab was granted.
tl::expected<void, HotKeyError> X11HotKeys::register_key(const HotKey& key, HotKeyHandler handler) {
    return impl_->call(
        [&] { return impl_->grab(key, std::move(handler)); },
        [](const std::string& why) -> tl::expected<void, HotKeyError> { return tl::unexpected(unavailable(why)); });
}

bool X11HotKeys::is_registered(const HotKey& key) {
    // False once the listener has stopped, since no hot key is delivered any more.
    return impl_->call([&] { return impl_->find(key) != nullptr; }, [](const std::string&) { return false; });
}

// Succeeds when the listener has stopped: with no keys being delivered, there is nothing left to
// undo.
tl::expected<void, HotKeyError> X11HotKeys::unregister_key(const HotKey& key) {
    return impl_->call([&] { return impl_->release(key); },
                       [](const std::string&) -> tl::expected<void, HotKeyError> { return {}; });
}

// The connection is asked as well, since it may already be lost before the listener has noticed
// and set stopped.
bool X11HotKeys::available() {
    std::lock_guard lock(impl_->jobs_mu);
    return !impl_->stopped && !xcb_connection_has_error(impl_->conn);
}

uint64_t X11HotKeys::presses_seen_for_testing() const { return impl_->presses_seen.load(); }

}  // namespace kelmor::platform
