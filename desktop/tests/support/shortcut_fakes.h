// support/shortcut_fakes.h — what the dictation shortcut is tested against: a
// hot-key service that records calls and refuses on request, and the settings
// state kept in a real settings file, as the shell keeps it.
#pragma once

#include "platform/hot_keys.h"
#include "shortcut.h"
#include "store/settings.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

using platform::HotKey;

std::string describe(const HotKey& key);

class FakeHotKeys : public platform::HotKeyService {
public:
    tl::expected<void, platform::HotKeyError> register_key(const HotKey& key, platform::HotKeyHandler handler) override;
    bool is_registered(const HotKey& key) override;
    tl::expected<void, platform::HotKeyError> unregister_key(const HotKey& key) override;

    // Calls the handler of a registered key as the listener thread would.
    void fire(const HotKey& key, platform::KeyState state, uint32_t time);
    // Registering this key fails from now on, as when another program holds it.
    void refuse(const HotKey& key);
    void fail_unregistering() { fail_unregister_ = true; }
    // Runs inside register_key before it decides, outside the fake's own lock.
    std::function<void(const HotKey&)> before_register;

    std::vector<HotKey> registered();
    // "register Ctrl+KeyD", "unregister Ctrl+KeyD", in order.
    std::vector<std::string> calls();

private:
    std::mutex mu_;
    std::vector<std::pair<HotKey, platform::HotKeyHandler>> keys_;
    std::vector<HotKey> refused_;
    std::vector<std::string> calls_;
    bool fail_unregister_ = false;
};

// The press actions of the shell, recorded: the window shown (with the
// event's time) and "dictation://toggle" sent, once per press.
class PressRecorder {
public:
    shortcut::PressActions actions();
    // Sending the toggle fails with this text from now on.
    void fail_announcing(std::string text);
    // Waits until at least n toggles were sent; false when the time ran out.
    bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int toggles();
    std::vector<uint32_t> shown_at();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int toggles_ = 0;
    std::vector<uint32_t> shown_at_;
    std::optional<std::string> announce_error_;
};

// The settings state over a settings file: copy, change, save, then swap.
class SettingsFileState : public shortcut::ShortcutState {
public:
    SettingsFileState(std::filesystem::path file, std::optional<std::string> stored);

    std::optional<std::string> stored_shortcut() override;
    Result<void, settings::SettingsError> store_shortcut(std::optional<std::string> text) override;
    void set_registered(bool registered) override;

    bool registered();
    // dictation.shortcut as the file holds it now.
    std::optional<std::string> on_disk() const;
    // Puts a folder where the file was, so every later save fails.
    void break_saves();

private:
    settings::SettingsStore store_;
    std::mutex mu_;
    settings::Settings current_;
    bool registered_ = false;
};

}  // namespace kelmor::testing
