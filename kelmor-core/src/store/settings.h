// store/settings.h — the user's whole configuration (`Settings` with its dictation
// section) and the settings file (`SettingsStore`).
// Guarantees: the top level is read strictly and the sections leniently, the
// same way from the file and from the page; writing gives every member in
// declaration order; a damaged file is moved aside, never lost or overwritten.
// Not here: the AI and read-aloud sections (ai/settings.h, readaloud/settings.h), the
// section readers (store/settings/readable.h), how files are written (base/fsutil.h).
#pragma once

#include "ai/settings.h"
#include "base/choice.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/result.h"
#include "dictation/vocab_term.h"
#include "readaloud/settings.h"
#include "store/language.h"
#include "store/settings/readable.h"
#include "stt/provider_id.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmor::settings {

struct UiLanguageTable {
    enum Value : uint8_t { De, En, Es };
    static constexpr choice::Named<Value> kNames[] = {{De, "de"}, {En, "en"}, {Es, "es"}};
    static constexpr Value kDefault = En;
};
class UiLanguage : public choice::Choice<UiLanguage, UiLanguageTable> {
public:
    using Choice::Choice;
};

struct ThemeModeTable {
    enum Value : uint8_t { System, Light, Dark };
    static constexpr choice::Named<Value> kNames[] = {{System, "system"}, {Light, "light"}, {Dark, "dark"}};
    static constexpr Value kDefault = System;
};
class ThemeMode : public choice::Choice<ThemeMode, ThemeModeTable> {
public:
    using Choice::Choice;
};

// What the page copies after a dictation: nothing, the new text, or the field.
struct CopyAfterTable {
    enum Value : uint8_t { Off, Dictation, Field };
    static constexpr choice::Named<Value> kNames[] = {{Off, "off"}, {Dictation, "dictation"}, {Field, "field"}};
    static constexpr Value kDefault = Off;
};
class CopyAfter : public choice::Choice<CopyAfter, CopyAfterTable> {
public:
    using Choice::Choice;
};

// How many history entries are kept: 10, 25, 50, or all of them (written 0).
class HistoryLimit {
public:
    enum Value : uint8_t { Ten, TwentyFive, Fifty, Unlimited };

    class Invalid {
    public:
        explicit Invalid(uint16_t n);
        const std::string& message() const { return text_; }

    private:
        std::string text_;
    };

    constexpr HistoryLimit() = default;
    constexpr HistoryLimit(Value v) : value_(v) {}  // NOLINT: a choice is its value
    constexpr operator Value() const { return value_; }

    // 0, 10, 25 or 50; anything else fails with the text the user sees.
    static Result<HistoryLimit, Invalid> try_from(uint16_t n);
    // The number written in JSON (0 for Unlimited).
    uint16_t number() const;
    // The most entries kept, or nothing for Unlimited.
    std::optional<size_t> max_entries() const;

private:
    Value value_ = TwentyFive;
};

struct DictationSettings {
    providers::SttProviderId provider;
    StringMap models;  // provider name → chosen model
    language::DictationLanguage language;
    std::optional<std::string> input_device;       // an id from the input-device list
    std::optional<std::string> input_device_name;  // shown while the device is absent
    std::vector<vocabulary::VocabTerm> vocabulary;
    bool speakers = false;
    std::optional<std::string> shortcut;  // unset: the shell's default
    CopyAfter copy_after;

    // The stored model for the provider (empty when none), made usable.
    std::string model(providers::SttProviderId for_provider) const;
    // Makes every entry under a provider's name usable; other keys stay as they are.
    void normalize_models();

    // Each known member of an object read on its own (see readable_section).
    static DictationSettings read_members(const json::Json& object);
    json::OrderedJson to_json() const;

    bool operator==(const DictationSettings&) const = default;
};

struct Settings {
    std::optional<UiLanguage> ui_language;  // unset: follow the desktop
    ThemeMode theme;
    bool history_enabled = true;
    HistoryLimit history_limit;
    std::optional<uint64_t> last_update_check;  // unix seconds, the page's own
    DictationSettings dictation;
    assistant::AiSettings ai;
    reader::SpeechSettings speech;
    bool live_transcript = false;
    std::optional<bool> data_processing_consent;  // unset: not asked yet

    // The settings file's text: one JSON object (or array of at most ten
    // members) with nothing but white space after it; a known member given
    // twice fails.
    static Result<Settings, json::JsonError> from_text(std::string_view text);
    // The page's value, already parsed.
    static Result<Settings, json::JsonError> from_json(const json::Json& value);

    json::OrderedJson to_json() const;
    // File form: two-space indentation, no line feed at the end.
    std::string to_pretty_text() const;
    // Page form: no white space at all.
    std::string to_compact_text() const;

    bool operator==(const Settings&) const = default;
};

// A UiLanguage given alone, as a command argument: exactly "de", "en" or "es"
// (or the one-member form {"de": null}).
Result<UiLanguage, json::JsonError> read_ui_language(const json::Json& value);

class SettingsError {
public:
    enum class Kind { Io, Invalid };

    static SettingsError io(std::filesystem::path path, fsutil::IoError source);
    static SettingsError invalid(std::filesystem::path path, json::JsonError source);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // The inner error: an IoError for Io, a JsonError for Invalid.
    const std::variant<fsutil::IoError, json::JsonError>& source() const { return source_; }
    std::string message() const;
    // Io { path: "...", source: ... } — names the variant and its members.
    std::string debug() const;

private:
    SettingsError(Kind kind, std::filesystem::path path, std::variant<fsutil::IoError, json::JsonError> source)
        : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}
    Kind kind_;
    std::filesystem::path path_;
    std::variant<fsutil::IoError, json::JsonError> source_;
};

struct LoadOutcome {
    enum class Kind {
        Loaded,     // the file was read
        Missing,    // there is no file; the defaults apply
        Recovered,  // the file was not valid and was moved to moved_to; the defaults apply
    };
    Kind kind;
    Settings settings;
    std::optional<std::filesystem::path> moved_to;  // set for Recovered only
};

// The settings file. Not synchronised: its owner serialises saves.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Nothing when there is no file.
    Result<std::optional<Settings>, SettingsError> load() const;
    // A damaged file is renamed to "<stem>.json.invalid" (or "-2", "-3"… when
    // that name is taken) and the defaults apply; only Io errors remain.
    Result<LoadOutcome, SettingsError> load_or_recover() const;
    Result<void, SettingsError> save(const Settings& settings) const;

private:
    std::filesystem::path path_;
};

}  // namespace kelmor::settings
