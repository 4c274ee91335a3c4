/*
 * Keeps the current settings in memory behind a mutex and passes each later change through update,
 * which derives a new record, saves it and only then makes it current. Readers get copies, so they
 * hold no lock while using them.
 */
#include "state.h"

#include "base/report.h"

namespace kelmor::desktop {

AppState::AppState(settings::SettingsStore store, std::optional<std::filesystem::path> recovered_from,
                   settings::Settings current)
    : store_(std::move(store)), recovered_from_(std::move(recovered_from)), current_(std::move(current)) {}

// Neither a mutex nor an atomic can be moved, so the new object gets its own mutex and the flag's
// value. The other object is not locked, so move it only before threads share it.
AppState::AppState(AppState&& other) noexcept
    : store_(std::move(other.store_)),
      recovered_from_(std::move(other.recovered_from_)),
      current_(std::move(other.current_)),
      shortcut_registered_(other.shortcut_registered_.load()) {}

Result<AppState, settings::SettingsError> AppState::load(std::filesystem::path settings_file) {
    settings::SettingsStore store(std::move(settings_file));
    KELMOR_ASSIGN_OR_RETURN(auto outcome, store.load_or_recover());
    std::optional<std::filesystem::path> recovered;
    if (outcome.kind == settings::LoadOutcome::Kind::Recovered && outcome.moved_to) {
        report("the settings file was invalid and was moved to " + outcome.moved_to->string() + "; defaults apply");
        recovered = outcome.moved_to;
    }
    // Adjusts the loaded record in memory; load does not save it afterwards.
    outcome.settings.dictation.normalize_models();
    return AppState(std::move(store), std::move(recovered), std::move(outcome.settings));
}

settings::Settings AppState::settings() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// The callback runs under the mutex, so it must not call settings() or another setter, which would
// lock it again.
Result<settings::Settings, settings::SettingsError> AppState::update(
    const std::function<settings::Settings(const settings::Settings&)>& change) {
    // Held across the write: updates never interleave, and a reader waits
    // for a save in progress.
    std::lock_guard lock(mutex_);
    settings::Settings next = change(current_);
    // A failed save returns here, before current_ is touched.
    KELMOR_TRY(store_.save(next));
    current_ = next;
    return next;
}

Result<settings::Settings, settings::SettingsError> AppState::replace_settings(settings::Settings next) {
    return update([&](const settings::Settings& now) {
        settings::Settings out = std::move(next);
        // Read from the record in effect under the lock, so a stale copy from the caller can't
        // undo a consent or shortcut change made meanwhile.
        out.data_processing_consent = now.data_processing_consent;
        out.dictation.shortcut = now.dictation.shortcut;
        out.dictation.normalize_models();
        return out;
    });
}

Result<settings::Settings, settings::SettingsError> AppState::set_consent(std::optional<bool> consent) {
    return update([&](const settings::Settings& now) {
        settings::Settings out = now;
        out.data_processing_consent = consent;
        return out;
    });
}

Result<settings::Settings, settings::SettingsError> AppState::set_dictation_shortcut(
    std::optional<std::string> shortcut) {
    return update([&](const settings::Settings& now) {
        settings::Settings out = now;
        out.dictation.shortcut = std::move(shortcut);
        return out;
    });
}

}  // namespace kelmor::desktop
