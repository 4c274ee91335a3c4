// hot_keys.h — system-wide hot keys through the X protocol (xcb), for X11
// sessions and for X11 windows under XWayland.
// Guarantees: all X traffic of the service runs on one listener thread of its
// own; a hot key another X client holds is refused and leaves no grab behind;
// a held key gives one press and one release (XKB detectable auto-repeat);
// handlers run on the listener thread, one event at a time.
// Not here: which texts name a hot key (the application's accelerator rules).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelmor::platform {

struct HotKey {
    static constexpr uint8_t alt = 1;
    static constexpr uint8_t control = 2;
    static constexpr uint8_t shift = 4;
    static constexpr uint8_t super = 8;

    uint8_t modifiers = 0;  // the bits above
    std::string code;       // a KeyboardEvent code name: "KeyD", "Digit1", "F5", "ArrowUp"

    bool has(uint8_t modifier) const { return (modifiers & modifier) != 0; }
    bool operator==(const HotKey&) const = default;
};

enum class KeyState { pressed, released };

struct HotKeyEvent {
    HotKey key;
    KeyState state;
    uint32_t time;  // the X server's timestamp of the key event, for focus requests
};

using HotKeyHandler = std::function<void(const HotKeyEvent&)>;

class HotKeyError {
public:
    enum class Kind { Taken, NoKey, Unavailable };
    HotKeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// The three operations an application needs; callable from any thread.
class HotKeyService {
public:
    virtual ~HotKeyService() = default;
    // Fails when the hot key is registered already, another client holds it,
    // the keyboard has no key for it or the display is gone.
    virtual tl::expected<void, HotKeyError> register_key(const HotKey& key, HotKeyHandler handler) = 0;
    // Whether this service holds the hot key.
    virtual bool is_registered(const HotKey& key) = 0;
    // A hot key that is not registered is left alone.
    virtual tl::expected<void, HotKeyError> unregister_key(const HotKey& key) = 0;
    // Whether hot keys can be registered at all (the X display is there);
    // false when every registration fails whatever the key.
    virtual bool available() { return true; }
};

class X11HotKeys : public HotKeyService {
public:
    // Connects to the display ("" means $DISPLAY). Never fails: without a
    // display every registration fails with the reason.
    explicit X11HotKeys(std::string_view display = {});
    ~X11HotKeys() override;
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    tl::expected<void, HotKeyError> register_key(const HotKey& key, HotKeyHandler handler) override;
    bool is_registered(const HotKey& key) override;
    tl::expected<void, HotKeyError> unregister_key(const HotKey& key) override;
    bool available() override;

    // Key presses of registered keys the X server sent, repeats included.
    uint64_t presses_seen_for_testing() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::platform
