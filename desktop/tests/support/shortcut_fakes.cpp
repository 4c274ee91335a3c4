/*
 * Stands in for the hot-key service, the shell's press actions and its settings state, so that
 * shortcut code can be driven and observed from a test. A test fires a key at the fake service,
 * the registered handler runs on the calling thread, and the recorder counts what the handler led
 * to and wakes whoever waits for it. The settings state writes a real file and keeps a copy in
 * memory that changes only after a save.
 */
#include "support/shortcut_fakes.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace kelmor::testing {

// Modifiers come in a fixed order whatever order they were set in: shift and control with KeyD
// give "Ctrl+Shift+KeyD". The call log is compared against this text.
std::string describe(const HotKey& key) {
    std::string out;
    if (key.has(HotKey::control)) out += "Ctrl+";
    if (key.has(HotKey::alt)) out += "Alt+";
    if (key.has(HotKey::shift)) out += "Shift+";
    if (key.has(HotKey::super)) out += "Super+";
    return out + key.code;
}

tl::expected<void, platform::HotKeyError> FakeHotKeys::register_key(const HotKey& key,
                                                                    platform::HotKeyHandler handler) {
    // Called before the lock is taken, so the hook may itself use the fake; the mutex is not
    // recursive.
    if (before_register) before_register(key);
    std::lock_guard lock(mu_);
    // Logged before the outcome is known, so refused and duplicate attempts appear in calls() too.
    calls_.push_back("register " + describe(key));
    const bool held = std::find(refused_.begin(), refused_.end(), key) != refused_.end();
    if (held)
        return tl::unexpected(platform::HotKeyError(platform::HotKeyError::Kind::Taken, "held by another program"));
    for (const auto& [k, h] : keys_)
        if (k == key)
            return tl::unexpected(platform::HotKeyError(platform::HotKeyError::Kind::Taken, "registered twice"));
    keys_.emplace_back(key, std::move(handler));
    return {};
}

bool FakeHotKeys::is_registered(const HotKey& key) {
    std::lock_guard lock(mu_);
    return std::any_of(keys_.begin(), keys_.end(), [&](const auto& e) { return e.first == key; });
}

tl::expected<void, platform::HotKeyError> FakeHotKeys::unregister_key(const HotKey& key) {
    std::lock_guard lock(mu_);
    calls_.push_back("unregister " + describe(key));
    // The key stays registered on this path and can still be fired; the attempt is already in the
    // log.
    if (fail_unregister_)
        return tl::unexpected(platform::HotKeyError(platform::HotKeyError::Kind::Unavailable, "the display is gone"));
    // A key that was not registered removes nothing and still counts as success.
    std::erase_if(keys_, [&](const auto& e) { return e.first == key; });
    return {};
}

void FakeHotKeys::fire(const HotKey& key, platform::KeyState state, uint32_t time) {
    // The handler is copied under the lock and run after it is released, so it may register or
    // unregister keys, even its own, without a deadlock.
    platform::HotKeyHandler handler;
    {
        std::lock_guard lock(mu_);
        for (const auto& [k, h] : keys_)
            if (k == key) handler = h;
    }
    if (!handler) throw std::logic_error("fired a key that is not registered: " + describe(key));
    handler(platform::HotKeyEvent{key, state, time});
}

void FakeHotKeys::refuse(const HotKey& key) {
    std::lock_guard lock(mu_);
    refused_.push_back(key);
}

std::vector<HotKey> FakeHotKeys::registered() {
    std::lock_guard lock(mu_);
    std::vector<HotKey> out;
    for (const auto& [k, h] : keys_) out.push_back(k);
    return out;
}

std::vector<std::string> FakeHotKeys::calls() {
    std::lock_guard lock(mu_);
    return calls_;
}

shortcut::PressActions PressRecorder::actions() {
    // Both actions capture this recorder by pointer, so it must outlive every copy of them.
    return {[this](uint32_t time) {
                std::lock_guard lock(mu_);
                shown_at_.push_back(time);
            },
            [this]() -> Result<void, std::string> {
                std::lock_guard lock(mu_);
                // Counted before the error is returned, so wait_for also sees toggles whose
                // sending failed.
                ++toggles_;
                cv_.notify_all();
                if (announce_error_) return unexpected(*announce_error_);
                return {};
            }};
}

void PressRecorder::fail_announcing(std::string text) {
    std::lock_guard lock(mu_);
    announce_error_ = std::move(text);
}

bool PressRecorder::wait_for(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return toggles_ >= n; });
}

int PressRecorder::toggles() {
    std::lock_guard lock(mu_);
    return toggles_;
}

std::vector<uint32_t> PressRecorder::shown_at() {
    std::lock_guard lock(mu_);
    return shown_at_;
}

SettingsFileState::SettingsFileState(std::filesystem::path file, std::optional<std::string> stored)
    : store_(std::move(file)) {
    current_.dictation.shortcut = std::move(stored);
    // Saved at once, so the file and the copy in memory agree from the start.
    if (!store_.save(current_)) throw std::runtime_error("cannot write " + store_.path().string());
}

std::optional<std::string> SettingsFileState::stored_shortcut() {
    std::lock_guard lock(mu_);
    return current_.dictation.shortcut;
}

Result<void, settings::SettingsError> SettingsFileState::store_shortcut(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    auto next = current_;
    next.dictation.shortcut = std::move(text);
    // A failed save leaves here with current_ untouched, so stored_shortcut() still gives the old
    // value.
    KELMOR_TRY(store_.save(next));
    current_ = std::move(next);
    return {};
}

void SettingsFileState::set_registered(bool registered) {
    std::lock_guard lock(mu_);
    registered_ = registered;
}

bool SettingsFileState::registered() {
    std::lock_guard lock(mu_);
    return registered_;
}

std::optional<std::string> SettingsFileState::on_disk() const {
    auto loaded = store_.load();
    // Throws both when loading fails and when it succeeds without finding settings; an empty
    // result therefore means settings that hold no shortcut.
    if (!loaded || !*loaded) throw std::runtime_error("cannot read " + store_.path().string());
    return (*loaded)->dictation.shortcut;
}

void SettingsFileState::break_saves() {
    std::filesystem::remove(store_.path());
    std::filesystem::create_directory(store_.path());
    // The file inside makes the folder non-empty, so a plain remove cannot clear it out of the
    // way.
    std::ofstream(store_.path() / "keep") << "x";
}

}  // namespace kelmor::testing
