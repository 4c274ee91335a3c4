/*
 * Converts the user's settings between JSON and Settings, and keeps them in one file. Text is
 * parsed strictly and checked for repeated members, then from_json hands each top-level value to
 * read_member by its index in kMembers. A refused top-level value fails the whole read with a
 * message, while the sections fall back to defaults member by member. SettingsStore wraps failures
 * in SettingsError, whose kind decides what load_or_recover does: an unreadable file is reported,
 * an invalid one is moved aside. Writing goes the other way through the to_json methods, whose
 * member names must match those the readers look up.
 */
#include "store/settings.h"

#include "base/text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <sys/stat.h>

namespace kelmor::settings {

namespace {

using json::Json;
using json::JsonError;
using json::OrderedJson;

// The value as a reader's message shows it: scalars as written (long texts
// cut), lists and objects by their type.
std::string shown(const Json& v) {
    // The cut is at 40 code points, not bytes, so no character is split. A shorter view than the
    // text means something was dropped, and the ellipsis then stands outside the quotes.
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        const std::string_view cut = text::cut_code_points(s, 40);
        return text::debug_quote(cut) + (cut.size() < s.size() ? "…" : "");
    }
    // Must come before the dump below, which would put a whole list or object into the message.
    if (v.is_structured()) return std::string(json::type_name(v));
    return json::dump_compact(v);
}

// The strict readers below fail with what they expected; read_member adds
// the member and what it got.

// A strict choice: its name, or the one-member form {"name": null}.
template <typename T>
Result<T, std::string> read_named(const Json& v) {
    // Points into v, so v must outlive its use; it stays null when v has neither accepted form.
    // For {"dark": null} it points at the key "dark".
    const std::string* name = nullptr;
    if (v.is_string()) name = &v.get_ref<const std::string&>();
    else if (v.is_object() && v.size() == 1 && v.begin()->is_null()) name = &v.begin().key();
    if (name != nullptr)
        if (auto c = T::from_name(*name)) return *c;
    // Built from the same table from_name reads, so the message follows the choices. ThemeMode
    // gives: one of "system", "light", "dark".
    std::string expected;
    for (const auto& entry : T::kNames) {
        if (!expected.empty()) expected.append(", ");
        expected.append(text::debug_quote(entry.name));
    }
    return unexpected("one of " + expected);
}

// Numbers and texts are refused, so 1 and "true" both fail; compare readable_bool, which turns
// them into false.
Result<bool, std::string> read_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return unexpected(std::string("true or false"));
}

// JSON integers only: 25.0 is not one.
Result<uint64_t, std::string> read_u64(const Json& v, uint64_t max) {
    // Unsigned values are taken first because those above the int64_t range would not survive the
    // signed branch.
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n <= max) return n;
    } else if (v.is_number_integer()) {
        // A signed value can still be zero or more. The sign is tested before the cast, since -1
        // would otherwise become the largest uint64_t.
        const auto n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    }
    return unexpected("an integer from 0 to " + std::to_string(max));
}

// Lets null stand for "unset" in front of a strict reader. A refusal extends that reader's own
// text, so read_bool's becomes "null or true or false".
template <typename T, typename F>
Result<std::optional<T>, std::string> nullable(const Json& v, F read) {
    if (v.is_null()) return std::optional<T>();
    auto r = read(v);
    if (!r) return unexpected("null or " + r.error());
    return std::optional<T>(std::move(*r));
}

// Never fails: a number or a list under a text member simply leaves it unset.
std::optional<std::string> optional_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;  // null, and values the section refuses
}

// An unset text is written as null instead of being left out, so the member still appears in the
// output.
OrderedJson or_null(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// clang-format off
constexpr std::array<std::string_view, 10> kMembers = {
    "uiLanguage", "theme",  "historyEnabled", "historyLimit",   "lastUpdateCheck",
    "dictation",  "ai",     "speech",         "liveTranscript", "dataProcessingConsent",
};
// clang-format on

template <typename T, typename U>
Result<void, std::string> assign(Result<T, std::string> got, U& target) {
    // On failure the target keeps its value. U may differ from T, as when a plain value is stored
    // in an optional.
    if (!got) return unexpected(std::move(got).error());
    target = std::move(*got);
    return {};
}

// Reads member i of the table into s. The history limit's own message is the
// whole text; the others name the member.
Result<void, JsonError> read_member(Settings& s, size_t i, const Json& v) {
    // Starts as success. The section cases and liveTranscript never set it, so those members
    // cannot make the settings invalid.
    Result<void, std::string> r;
    // The case numbers are positions in kMembers, and also positions in the array form. Inserting
    // or reordering a member means changing the table and these cases together.
    switch (i) {
        case 0: r = assign(nullable<UiLanguage>(v, read_named<UiLanguage>), s.ui_language); break;
        case 1: r = assign(read_named<ThemeMode>(v), s.theme); break;
        case 2: r = assign(read_bool(v), s.history_enabled); break;
        case 3: {
            uint64_t n = 0;
            // The bound makes the cast to uint16_t below lossless. 70000 is refused here as out of
            // range, while 30 passes and is refused by try_from.
            r = assign(read_u64(v, 65535), n);
            // Leaves the switch for the shared message below, before n, still 0, could be taken
            // for Unlimited.
            if (!r) break;
            auto limit = HistoryLimit::try_from(static_cast<uint16_t>(n));
            if (!limit) return unexpected(JsonError(limit.error().message()));
            s.history_limit = *limit;
            break;
        }
        case 4:
            // The lambda supplies the upper bound, because nullable calls its reader with the
            // value alone.
            r = assign(nullable<uint64_t>(v, [](const Json& x) { return read_u64(x, UINT64_MAX); }),
                       s.last_update_check);
            break;
        case 5: s.dictation = readable_section<DictationSettings>(v); break;
        case 6: s.ai = readable_section<assistant::AiSettings>(v); break;
        case 7: s.speech = readable_section<reader::SpeechSettings>(v); break;
        case 8: s.live_transcript = readable_bool(v); break;
        case 9: r = assign(nullable<bool>(v, read_bool), s.data_processing_consent); break;
    }
    // Joins the parts into one sentence, such as: invalid value for "theme": expected one of
    // "system", "light", "dark", got 3.
    if (!r)
        return unexpected(JsonError("invalid value for \"" + std::string(kMembers[i]) + "\": expected " + r.error() +
                                    ", got " + shown(v)));
    return {};
}

// A POSIX path may hold any bytes, but messages are text, so invalid UTF-8 is replaced for display
// only. File operations keep using the path itself.
std::string path_text(const std::filesystem::path& p) { return text::decode_utf8_lossy(p.native()); }

// lstat looks at the name itself and does not follow a link, which a check with stat would.
bool entry_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Replaces only the last extension and works on a copy: "settings.json" with "json.invalid"
// becomes "settings.json.invalid".
std::filesystem::path with_extension(const std::filesystem::path& p, const std::string& extension) {
    std::filesystem::path out = p;
    out.replace_extension(extension);
    return out;
}

}  // namespace

// read_member passes this text on unchanged, so it has to make sense without the member's name
// around it.
HistoryLimit::Invalid::Invalid(uint16_t n) : text_("history limit must be 0, 10, 25 or 50, got " + std::to_string(n)) {}

// The way in from a stored number and the inverse of number(): 0 becomes Unlimited and is written
// as 0 again. A number in between, such as 30, is refused, not rounded.
Result<HistoryLimit, HistoryLimit::Invalid> HistoryLimit::try_from(uint16_t n) {
    switch (n) {
        case 0: return HistoryLimit(Unlimited);
        case 10: return HistoryLimit(Ten);
        case 25: return HistoryLimit(TwentyFive);
        case 50: return HistoryLimit(Fifty);
        default: return unexpected(Invalid(n));
    }
}

uint16_t HistoryLimit::number() const {
    switch (value_) {
        case Ten: return 10;
        case TwentyFive: return 25;
        case Fifty: return 50;
        case Unlimited: return 0;
    }
    // Reached only by a value outside the enum; it gives the same number as the default limit.
    return 25;
}

// Unlimited must be told apart here, because its number is 0 and a caller would read that as
// keeping no entries.
std::optional<size_t> HistoryLimit::max_entries() const {
    if (value_ == Unlimited) return std::nullopt;
    return number();
}

// A provider without an entry is looked up as an empty text, so usable_model decides in both cases
// what is returned.
std::string DictationSettings::model(providers::SttProviderId for_provider) const {
    const auto it = models.find(for_provider.name());
    return for_provider.usable_model(it == models.end() ? std::string_view() : std::string_view(it->second));
}

// Changes values only, never keys, so the map can be edited while it is walked.
void DictationSettings::normalize_models() {
    for (auto& [key, value] : models)
        if (auto provider = providers::SttProviderId::from_str(key)) value = provider->usable_model(value);
}

// An absent member reaches its reader as null, the same as one written as null. No reader's
// refusal stops the others: a bad "models" still leaves "language" as stored.
DictationSettings DictationSettings::read_members(const Json& object) {
    DictationSettings out;
    out.provider = providers::SttProviderId::from_json(member_or_null(object, "provider"));
    out.models = readable_strings(member_or_null(object, "models"));
    out.language = language::DictationLanguage::from_json(member_or_null(object, "language"));
    out.input_device = optional_text(member_or_null(object, "inputDevice"));
    out.input_device_name = optional_text(member_or_null(object, "inputDeviceName"));
    out.vocabulary = readable_terms(member_or_null(object, "vocabulary"));
    out.speakers = readable_bool(member_or_null(object, "speakers"));
    out.shortcut = optional_text(member_or_null(object, "shortcut"));
    // A copyAfter the section refuses keeps its default.
    out.copy_after = read_named<CopyAfter>(member_or_null(object, "copyAfter")).value_or(CopyAfter());
    return out;
}

// The output keeps insertion order, so the order of these statements is the order in the file.
OrderedJson DictationSettings::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["provider"] = provider.name();
    out["models"] = write_strings(models);
    out["language"] = language.name();
    out["inputDevice"] = or_null(input_device);
    out["inputDeviceName"] = or_null(input_device_name);
    // Set to an array first, so that an empty vocabulary is written as [] and not left out.
    out["vocabulary"] = OrderedJson::array();
    for (const auto& term : vocabulary) out["vocabulary"].push_back(term.to_json());
    out["speakers"] = speakers;
    out["shortcut"] = or_null(shortcut);
    out["copyAfter"] = copy_after.name();
    return out;
}

// Members not in kMembers are ignored and absent ones keep their defaults. In the array form the
// position picks the member, so ["de", "dark"] sets the language and the theme and leaves the
// other eight alone.
Result<Settings, JsonError> Settings::from_json(const Json& value) {
    Settings out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            for (size_t i = 0; i < kMembers.size(); ++i)
                if (it.key() == kMembers[i]) KELMOR_TRY(read_member(out, i, *it));
    } else if (value.is_array()) {
        // Without this check an eleventh element would match no case in read_member and be dropped
        // silently.
        if (value.size() > kMembers.size())
            return unexpected(JsonError("invalid length " + std::to_string(value.size()) +
                                        ", expected struct Settings with at most 10 elements"));
        for (size_t i = 0; i < value.size(); ++i) KELMOR_TRY(read_member(out, i, value[i]));
    } else {
        return unexpected(
            JsonError("invalid type: " + std::string(json::type_name(value)) + ", expected struct Settings"));
    }
    return out;
}

// Duplicates are looked for in the parse result, since the JSON value handed to from_json holds
// one value per name and can no longer show a repeat. Names outside kMembers are not checked.
Result<Settings, JsonError> Settings::from_text(std::string_view text) {
    KELMOR_ASSIGN_OR_RETURN(const json::Parsed parsed, json::parse_strict(text));
    for (auto member : kMembers) KELMOR_TRY(json::refuse_duplicates(parsed, "", {member}, "Settings"));
    return from_json(parsed.value);
}

// Unset members are written as null, which from_json reads back as unset, so what is saved loads
// again with the same meaning.
OrderedJson Settings::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["uiLanguage"] = ui_language ? OrderedJson(ui_language->name()) : OrderedJson(nullptr);
    out["theme"] = theme.name();
    out["historyEnabled"] = history_enabled;
    out["historyLimit"] = history_limit.number();
    out["lastUpdateCheck"] = last_update_check ? OrderedJson(*last_update_check) : OrderedJson(nullptr);
    out["dictation"] = dictation.to_json();
    out["ai"] = ai.to_json();
    out["speech"] = speech.to_json();
    out["liveTranscript"] = live_transcript;
    out["dataProcessingConsent"] = data_processing_consent ? OrderedJson(*data_processing_consent)
                                                           : OrderedJson(nullptr);
    return out;
}

std::string Settings::to_pretty_text() const { return json::dump_pretty(to_json()); }
std::string Settings::to_compact_text() const { return json::dump_compact(to_json()); }

// Unlike the uiLanguage member of the settings, null is refused here, because the value is not
// read through nullable.
Result<UiLanguage, JsonError> read_ui_language(const Json& value) {
    auto got = read_named<UiLanguage>(value);
    if (!got) return unexpected(JsonError("invalid UI language: expected " + got.error() + ", got " + shown(value)));
    return *got;
}

// The constructor is private, so new errors come from io and invalid, which keep the kind and the
// type held in source_ in step.
SettingsError SettingsError::io(std::filesystem::path path, fsutil::IoError source) {
    return SettingsError(Kind::Io, std::move(path), std::move(source));
}

SettingsError SettingsError::invalid(std::filesystem::path path, JsonError source) {
    return SettingsError(Kind::Invalid, std::move(path), std::move(source));
}

std::string SettingsError::message() const {
    const std::string source = std::visit([](const auto& e) { return std::string(e.message()); }, source_);
    if (kind_ == Kind::Io) return "could not read or write the settings file " + path_text(path_) + ": " + source;
    return "the settings file " + path_text(path_) + " is not valid: " + source;
}

std::string SettingsError::debug() const {
    const std::string source = std::visit([](const auto& e) { return text::debug_quote(std::string(e.message())); },
                                          source_);
    return std::string(kind_ == Kind::Io ? "Io" : "Invalid") + " { path: " + text::debug_quote(path_text(path_)) +
           ", source: " + source + " }";
}

// Only "not found" counts as no file. Any other read failure is an Io error, so a file that exists
// but cannot be read is not mistaken for a first start.
Result<std::optional<Settings>, SettingsError> SettingsStore::load() const {
    auto bytes = fsutil::read_file(path_);
    if (!bytes) {
        if (bytes.error().not_found()) return std::optional<Settings>();
        return unexpected(SettingsError::io(path_, bytes.error()));
    }
    auto settings = Settings::from_text(*bytes);
    if (!settings) return unexpected(SettingsError::invalid(path_, std::move(settings).error()));
    return std::optional<Settings>(std::move(*settings));
}

Result<LoadOutcome, SettingsError> SettingsStore::load_or_recover() const {
    auto loaded = load();
    if (loaded) {
        // The first dereference opens the Result, the second the optional inside it.
        if (*loaded) return LoadOutcome{LoadOutcome::Kind::Loaded, std::move(**loaded), std::nullopt};
        return LoadOutcome{LoadOutcome::Kind::Missing, Settings(), std::nullopt};
    }
    // An unreadable file may still be valid, so it is left in place. Past this line the error can
    // only be Invalid.
    if (loaded.error().kind() == SettingsError::Kind::Io) return unexpected(std::move(loaded).error());

    // Any entry at a name, even a dangling link, makes it taken: the damaged
    // file never replaces anything.
    std::filesystem::path target = with_extension(path_, "json.invalid");
    // Each candidate is derived from path_ again, so the numbers do not pile up:
    // "settings.json.invalid", then "settings.json.invalid-2", then "settings.json.invalid-3".
    for (uint64_t n = 2; entry_exists(target); ++n) target = with_extension(path_, "json.invalid-" + std::to_string(n));
    if (::rename(path_.c_str(), target.c_str()) != 0)
        return unexpected(SettingsError::io(path_, fsutil::IoError(errno)));
    // The settings path is now free and the defaults are not written here, so until a save the
    // next load finds no file.
    return LoadOutcome{LoadOutcome::Kind::Recovered, Settings(), std::move(target)};
}

// Writes the pretty form of every member, so unknown members of an earlier file are not carried
// over.
Result<void, SettingsError> SettingsStore::save(const Settings& settings) const {
    if (auto w = fsutil::write_atomic(path_, settings.to_pretty_text()); !w)
        return unexpected(SettingsError::io(path_, w.error()));
    return {};
}

}  // namespace kelmor::settings
