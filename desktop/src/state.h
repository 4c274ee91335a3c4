// state.h — the settings in effect, shared by the shell and every command.
// Guarantees: the settings in memory change only after the file holding them
// was written (copy, change, save, swap under one lock), so memory never runs
// ahead of the file; consent and the dictation shortcut change only through
// their own operations.
// Not here: the settings record and its file (store/settings.h).
#pragma once

#include "base/result.h"
#include "store/settings.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace kelmor::desktop {

class AppState {
public:
    // Loads the file once; a damaged file is moved aside (one line on
    // standard error) and the defaults apply. An unreadable file is the error.
    static Result<AppState, settings::SettingsError> load(std::filesystem::path settings_file);

    AppState(AppState&& other) noexcept;

    // A copy of the settings in effect.
    settings::Settings settings() const;

    // The caller's record, keeping consent and the shortcut in effect; its
    // dictation models made usable.
    Result<settings::Settings, settings::SettingsError> replace_settings(settings::Settings next);
    Result<settings::Settings, settings::SettingsError> set_consent(std::optional<bool> consent);
    // None means the default shortcut.
    Result<settings::Settings, settings::SettingsError> set_dictation_shortcut(std::optional<std::string> shortcut);

    const settings::SettingsStore& store() const { return store_; }
    // Where a damaged settings file was moved at start.
    const std::optional<std::filesystem::path>& recovered_from() const { return recovered_from_; }
    std::atomic<bool>& shortcut_registered() { return shortcut_registered_; }
    const std::atomic<bool>& shortcut_registered() const { return shortcut_registered_; }

private:
    AppState(settings::SettingsStore store, std::optional<std::filesystem::path> recovered_from,
             settings::Settings current);
    Result<settings::Settings, settings::SettingsError> update(
        const std::function<settings::Settings(const settings::Settings&)>& change);

    settings::SettingsStore store_;
    std::optional<std::filesystem::path> recovered_from_;
    mutable std::mutex mutex_;
    settings::Settings current_;
    std::atomic<bool> shortcut_registered_{false};
};

}  // namespace kelmor::desktop
