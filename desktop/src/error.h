// error.h — CommandError, the one error every command gives the page: the
// failed service's error with its user text, and what the page needs to react
// without reading text (kind, code, detail, key group, kept or held recording).
// Guarantees: the JSON form always has "kind" and "message" and the other
// members only when set (never null), written in ascending order of name;
// turning an error into a reply never fails.
// Not here: the wrapped errors themselves (their own modules).
#pragma once

#include "ai/assistant.h"
#include "audio/capture.h"
#include "audio/decode.h"
#include "base/json.h"
#include "base/runtime.h"
#include "dictation/dictation.h"
#include "net/error.h"
#include "platform/app.h"
#include "platform/json_text.h"
#include "readaloud/reader.h"
#include "readaloud/text_file.h"
#include "shortcut.h"
#include "store/draft.h"
#include "store/history.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/unsent.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelmor::desktop {

// What CommandError::detail gives: the machine-readable members.
struct ErrorDetail {
    std::optional<std::string> code;
    std::optional<secrets::KeyGroup> group;
    std::optional<unsent::UnsentRecording> kept;  // kept after a failed send
    std::optional<uint64_t> pending;              // the id of a recording still held
    bool set_aside = false;                       // the data that failed is kept aside, to be tried again
};

class CommandError {
public:
    struct NotAudio {};
    struct NotRecording {};
    struct EmptyKey {};
    struct MissingKey {
        secrets::KeyGroup group;
    };
    struct Task {
        std::string cause;
    };

    // The variants in their order; each wrapped error converts into its own.
    using Variant =
        std::variant<settings::SettingsError, platform::PlatformError, platform::UpdateError, audio::AudioError,
                     audio::DecodeError, NotAudio, dictation::DictationError, assistant::AssistantError,
                     reader::SpeechError, text_file::TextFileError, providers::ProviderError, secrets::SecretError,
                     history::HistoryError, draft::DraftError, unsent::UnsentError, NotRecording, EmptyKey, MissingKey,
                     Task, shortcut::ShortcutError>;

    // NOLINTBEGIN: each error is its variant
    CommandError(settings::SettingsError e) : error_(std::in_place_type<settings::SettingsError>, std::move(e)) {}
    CommandError(platform::PlatformError e) : error_(std::in_place_type<platform::PlatformError>, std::move(e)) {}
    CommandError(platform::UpdateError e) : error_(std::in_place_type<platform::UpdateError>, std::move(e)) {}
    CommandError(audio::AudioError e) : error_(std::in_place_type<audio::AudioError>, std::move(e)) {}
    CommandError(audio::DecodeError e) : error_(std::in_place_type<audio::DecodeError>, std::move(e)) {}
    CommandError(NotAudio e) : error_(e) {}
    CommandError(dictation::DictationError e) : error_(std::in_place_type<dictation::DictationError>, std::move(e)) {}
    CommandError(assistant::AssistantError e) : error_(std::in_place_type<assistant::AssistantError>, std::move(e)) {}
    CommandError(reader::SpeechError e) : error_(std::in_place_type<reader::SpeechError>, std::move(e)) {}
    CommandError(text_file::TextFileError e) : error_(std::in_place_type<text_file::TextFileError>, std::move(e)) {}
    CommandError(providers::ProviderError e) : error_(std::in_place_type<providers::ProviderError>, std::move(e)) {}
    CommandError(secrets::SecretError e) : error_(std::in_place_type<secrets::SecretError>, std::move(e)) {}
    CommandError(history::HistoryError e) : error_(std::in_place_type<history::HistoryError>, std::move(e)) {}
    CommandError(draft::DraftError e) : error_(std::in_place_type<draft::DraftError>, std::move(e)) {}
    CommandError(unsent::UnsentError e) : error_(std::in_place_type<unsent::UnsentError>, std::move(e)) {}
    CommandError(NotRecording e) : error_(e) {}
    CommandError(EmptyKey e) : error_(e) {}
    CommandError(MissingKey e) : error_(e) {}
    CommandError(Task e) : error_(std::move(e)) {}
    CommandError(runtime::TaskError e) : error_(Task{e.cause()}) {}
    CommandError(shortcut::ShortcutError e) : error_(std::in_place_type<shortcut::ShortcutError>, std::move(e)) {}
    // NOLINTEND

    const Variant& variant() const { return error_; }

    // "settings", "app", "audio", "file", "dictation", "ai", "speech", "keys",
    // "history", "unsent" or "shortcut".
    std::string_view kind() const;
    // The user text; a wrapping variant shows the wrapped error's text.
    std::string message() const;
    // The underlying technical text, the "detail" member.
    std::optional<std::string> cause() const;
    ErrorDetail detail() const;

    // {code, detail, group, kept, kind, message, pending, setAside}, absent
    // members left out (setAside only when true).
    json::OrderedJson to_json() const;

private:
    Variant error_;
};

// The provider's detail: its own message or the failure's text, where the
// variant carries one.
std::optional<std::string> provider_cause(const providers::ProviderError& error);
// The detail of a kept-recordings failure: the I/O error alone, else the whole text.
std::string unsent_cause(const unsent::UnsentError& error);
// The page's code of a kept-recordings failure: its vault's where the key
// failed, "storage" otherwise.
std::string_view unsent_code(const unsent::UnsentError& error);
// The members of a failed dictation, the kept recording or the held id
// added on top of the reason's own.
ErrorDetail dictation_detail(const dictation::DictationError& error);

// The rejection value of the page's call: the JSON form, or, should that
// fail, a JSON string with the failure's text.
platform::JsonText to_reply(const CommandError& error);

}  // namespace kelmor::desktop
