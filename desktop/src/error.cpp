/*
 * Turns the error a command failed with into the JSON the page receives. CommandError holds it in
 * a variant; to_json visits that variant for kind, message, technical text and the remaining
 * members, and leaves out what is unset. The helpers map wrapped errors to code words and,
 * separately, to an optional text; errors that wrap a reason, such as a dictation failure with a
 * kept recording, are followed down to it. No state is kept here, so the calls need no order.
 * to_reply is the outermost step.
 */
#include "error.h"

#include <exception>
#include <type_traits>

namespace kelmor::desktop {

namespace {

// Inherits from the lambdas given to it and brings their call operators into one overload set,
// which std::visit then calls with the held type. A const auto& lambda in the set acts as the
// fallback: its operator is a template, so a lambda naming the exact type wins over it.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, since closure types have no names to
// write out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Empty text becomes no value, so to_json drops "detail" instead of writing an empty string.
std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// NotText gives no technical text, so the page has its code and message alone; other kinds pass on
// their own detail.
std::optional<std::string> secret_cause(const secrets::SecretError& e) {
    if (e.kind() == secrets::SecretError::Kind::NotText) return std::nullopt;
    return e.detail();
}

// The kind decides first and the cause counts only for Failed. Busy gives "busy" whatever its
// cause, while Failed with Clockless gives "deviceClockless".
std::string_view audio_code(const audio::AudioError& e) {
    switch (e.kind()) {
        case audio::AudioError::Kind::NoDevice: return "noDevice";
        case audio::AudioError::Kind::Disconnected: return "deviceGone";
        case audio::AudioError::Kind::Denied: return "permissionDenied";
        case audio::AudioError::Kind::Busy: return "busy";
        case audio::AudioError::Kind::Failed: break;
    }
    // Only Failed gets here, or a value outside the enum. Device ends at the general "device", the
    // one case for which CommandError::cause adds the error's own text.
    switch (e.cause()) {
        case audio::AudioError::Cause::NoSoundServer: return "noSoundServer";
        case audio::AudioError::Cause::NoAnswer: return "soundServerNoAnswer";
        case audio::AudioError::Cause::ServerStopped: return "soundServerStopped";
        case audio::AudioError::Cause::Clockless: return "deviceClockless";
        case audio::AudioError::Cause::Device: break;
    }
    return "device";
}

// Here and in the tables below, one kind leaves by break and takes the final return, which also
// covers a value outside the enum. With no default label, a compiler that checks enum switches can
// point out a new kind that was not given a code.
std::string_view decode_code(const audio::DecodeError& e) {
    switch (e.kind()) {
        case audio::DecodeError::Kind::Io: return "fileUnreadable";
        case audio::DecodeError::Kind::Unsupported: return "fileUnsupported";
        case audio::DecodeError::Kind::NoAudio: return "fileNoAudio";
        case audio::DecodeError::Kind::TooLong: return "fileTooLong";
        case audio::DecodeError::Kind::TooLarge: return "fileTooLarge";
        case audio::DecodeError::Kind::Damaged: break;
    }
    return "fileDamaged";
}

// An Io failure gives the same "fileUnreadable" as in decode_code, and both errors have the kind
// "file", so the page can't tell a text file from an audio file by these two members.
std::string_view text_file_code(const text_file::TextFileError& e) {
    switch (e.kind()) {
        case text_file::TextFileError::Kind::Unsupported: return "notTextFile";
        case text_file::TextFileError::Kind::TooLarge: return "textTooLarge";
        case text_file::TextFileError::Kind::NotText: return "notText";
        case text_file::TextFileError::Kind::Io: break;
    }
    return "fileUnreadable";
}

// Taken is the fallback, so a kind added without its own case would be shown as a shortcut already
// taken.
std::string_view shortcut_code(const shortcut::ShortcutError& e) {
    switch (e.kind()) {
        case shortcut::ShortcutError::Kind::Invalid: return "shortcutInvalid";
        case shortcut::ShortcutError::Kind::NeedsModifier: return "shortcutNeedsModifier";
        case shortcut::ShortcutError::Kind::Reserved: return "shortcutReserved";
        case shortcut::ShortcutError::Kind::Taken: break;
    }
    return "shortcutTaken";
}

// The page words a failed update check by what failed.
std::string_view update_code(const platform::UpdateError& e) {
    // The code carries the distinction, because kind() answers "app" for update errors just as for
    // platform, draft and task errors.
    switch (e.kind()) {
        case platform::UpdateFailure::connection: return "updateConnection";
        case platform::UpdateFailure::missing: return "updateMissing";
        case platform::UpdateFailure::status: return "updateStatus";
        case platform::UpdateFailure::invalid: return "updateInvalid";
        case platform::UpdateFailure::system: return "updateSystem";
        case platform::UpdateFailure::other: break;
    }
    return "updateOther";
}

// A vault's credential-store failure, by its cause: a keyring that is only
// locked, closed or refusing says what to do about it.
std::string_view vault_secret_code(const vault::VaultError& e) {
    // The credential-store error may be absent, so it is tested before use; "keychain" is the
    // general code then.
    return e.secret() ? e.secret()->code() : std::string_view("keychain");
}

// A sealed store's failure of its vault: a key not found may only be out of
// sight (another keyring or database, one not open); a key that does not
// open the file may be another copy. A credential-store failure is the
// keychain's. The history says "locked" for a file its key does not open.
std::string_view vault_code(const vault::VaultError& e, std::string_view undecryptable) {
    // The second parameter exists for the one case in which the stores differ: history passes
    // "locked", drafts and kept recordings pass "undecryptable". WrongKeyLength shares "storage"
    // with failures that do not involve the vault.
    switch (e.kind()) {
        case vault::VaultError::Kind::Secret: return vault_secret_code(e);
        case vault::VaultError::Kind::NoDataKey: return "dataKeyHidden";
        case vault::VaultError::Kind::Undecryptable: return undecryptable;
        case vault::VaultError::Kind::WrongKeyLength: break;
    }
    return "storage";
}

// Only a credential-store failure has more to tell. NoDataKey, for instance, yields nothing here
// and the page relies on "dataKeyHidden".
std::optional<std::string> vault_cause(const vault::VaultError& e) {
    if (e.kind() == vault::VaultError::Kind::Secret && e.secret()) return secret_cause(*e.secret());
    return std::nullopt;
}

}  // namespace

// Relies on an error of kind Vault carrying its vault error, which is dereferenced on the strength
// of the kind. dictation_detail uses this too, so a dictation can report a vault code such as
// "dataKeyHidden".
std::string_view unsent_code(const unsent::UnsentError& e) {
    if (e.kind() == unsent::UnsentError::Kind::Vault) return vault_code(*e.vault(), "undecryptable");
    return "storage";
}

namespace {

// Kept and StillPending only say what became of the recording, so the text is taken from their
// source by recursion. Kept around a Provider failure therefore gives the same text as that
// Provider failure alone.
std::optional<std::string> dictation_cause(const dictation::DictationError& e) {
    using K = dictation::DictationError::Kind;
    switch (e.kind()) {
        case K::Provider: return provider_cause(e.provider());
        case K::Secret: return secret_cause(e.secret());
        case K::Unsent: return unsent_cause(e.unsent());
        case K::Kept:
        case K::StillPending: return dictation_cause(e.source());
        case K::Empty:
        case K::NotPending:
        case K::MissingKey:
        case K::Unreadable:
        case K::Task: break;
    }
    return std::nullopt;
}

// The braces fill ErrorDetail by position: code, group, kept, pending, set_aside. A member added
// or moved in that struct has to be matched here. Callers set their extra members on the result.
ErrorDetail with_code(std::string_view code) { return ErrorDetail{std::string(code), {}, {}, {}, false}; }

// The remaining kinds have no underlying text, so "detail" is left out for them.
std::optional<std::string> assistant_cause(const assistant::AssistantError& e) {
    using K = assistant::AssistantError::Kind;
    if (e.kind() == K::Provider) return provider_cause(e.provider());
    if (e.kind() == K::Secret) return secret_cause(e.secret());
    return std::nullopt;
}

// Task has no code, so the empty detail leaves the page with the kind "ai" and the message.
ErrorDetail assistant_detail(const assistant::AssistantError& e) {
    using K = assistant::AssistantError::Kind;
    switch (e.kind()) {
        case K::NoText: return with_code("emptyText");
        case K::ConsentDeclined: return with_code("consentDeclined");
        // The group tells the page which key is wanted, which the code alone does not.
        case K::MissingKey: {
            ErrorDetail d = with_code("missingKey");
            d.group = e.group();
            return d;
        }
        case K::Provider: return with_code(e.provider().code());
        case K::Secret: return with_code(e.secret().code());
        case K::Task: break;
    }
    return {};
}

}  // namespace

// Kinds in the last group are told by their code alone. Closed passes on its message, so when the
// provider error is the command's own error, "detail" and "message" hold the same text.
std::optional<std::string> provider_cause(const providers::ProviderError& e) {
    using K = providers::ProviderError::Kind;
    switch (e.kind()) {
        case K::Forbidden:
        case K::Overloaded:
        case K::Quota:
        case K::Api:
        case K::Network:
        case K::BadAnswer:
        case K::Incomplete: return e.text();
        case K::Closed: return e.message();
        case K::InvalidKey:
        case K::RateLimited:
        case K::Timeout:
        case K::NoLanguage:
        case K::NoTranscript:
        case K::Declined:
        case K::NoAnswer: break;
    }
    return std::nullopt;
}

// Returns a plain string, so a kept-recordings failure has a "detail" member in every case. For
// kinds other than Io it repeats the text of "message".
std::string unsent_cause(const unsent::UnsentError& e) {
    if (e.kind() == unsent::UnsentError::Kind::Io) return e.detail();
    return e.message();
}

// Kept and StillPending build the source's detail first and then add their member, without
// clearing what is there. StillPending around MissingKey thus gives the code "missingKey", the key
// group and the pending id together.
ErrorDetail dictation_detail(const dictation::DictationError& e) {
    using K = dictation::DictationError::Kind;
    switch (e.kind()) {
        case K::Kept: {
            ErrorDetail d = dictation_detail(e.source());
            d.kept = e.recording();
            return d;
        }
        case K::StillPending: {
            ErrorDetail d = dictation_detail(e.source());
            d.pending = e.pending_id();
            return d;
        }
        case K::Empty: return with_code("empty");
        case K::NotPending: return with_code("noRecording");
        case K::MissingKey: {
            ErrorDetail d = with_code("missingKey");
            d.group = e.group();
            return d;
        }
        case K::Unreadable: return with_code("damaged");
        case K::Provider: return with_code(e.provider().code());
        case K::Secret: return with_code(e.secret().code());
        case K::Unsent: return with_code(unsent_code(e.unsent()));
        // A failed task has no code of its own. Wrapped in Kept, it still reports the recording,
        // since that is added outside this call.
        case K::Task: break;
    }
    return {};
}

namespace {

// A missing sound cause is treated as Device and goes on to the visit below. A known cause other
// than Device returns no text before the variant is looked at.
std::optional<std::string> speech_cause(const reader::SpeechError& e) {
    using S = reader::SpeechError;
    // The page's sentence says it all.
    if (e.sound_cause().value_or(audio::PlaybackError::Cause::Device) != audio::PlaybackError::Cause::Device)
        return std::nullopt;
    // std::visit needs one return type from all the lambdas, which is why the playback text is
    // wrapped explicitly and the fallback returns an empty optional.
    return std::visit(Overloaded{
                          [](const providers::ProviderError& p) { return provider_cause(p); },
                          [](const S::Playback& p) { return std::optional<std::string>(p.text); },
                          [](const S::Unheard& u) { return u.refusal; },
                          [](const secrets::SecretError& s) { return secret_cause(s); },
                          [](const auto&) { return std::optional<std::string>(); },
                      },
                      e.variant());
}

// The code comes from the speech error itself, with no table here. get_if gives null for other
// alternatives, so the group is set for a missing key alone.
ErrorDetail speech_detail(const reader::SpeechError& e) {
    ErrorDetail d;
    d.code = e.code();
    if (const auto* missing = std::get_if<reader::SpeechError::MissingKey>(&e.variant())) d.group = missing->group;
    return d;
}

}  // namespace

// There is no fallback lambda, so an error type added to Variant does not compile until it is
// given a kind. Kinds are coarser than types: decoding, text file and NotAudio errors are all
// "file", and a bare provider error counts as "dictation".
std::string_view CommandError::kind() const {
    return std::visit(Overloaded{
                          [](const settings::SettingsError&) { return "settings"; },
                          [](const platform::PlatformError&) { return "app"; },
                          [](const platform::UpdateError&) { return "app"; },
                          [](const audio::AudioError&) { return "audio"; },
                          [](const audio::DecodeError&) { return "file"; },
                          [](const NotAudio&) { return "file"; },
                          [](const dictation::DictationError&) { return "dictation"; },
                          [](const assistant::AssistantError&) { return "ai"; },
                          [](const reader::SpeechError&) { return "speech"; },
                          [](const text_file::TextFileError&) { return "file"; },
                          [](const providers::ProviderError&) { return "dictation"; },
                          [](const secrets::SecretError&) { return "keys"; },
                          [](const history::HistoryError&) { return "history"; },
                          [](const draft::DraftError&) { return "app"; },
                          [](const unsent::UnsentError&) { return "unsent"; },
                          [](const NotRecording&) { return "audio"; },
                          [](const EmptyKey&) { return "keys"; },
                          [](const MissingKey&) { return "dictation"; },
                          [](const Task&) { return "app"; },
                          [](const shortcut::ShortcutError&) { return "shortcut"; },
                      },
                      error_);
}

// The structs declared in CommandError have no message() and are worded here; the fallback asks
// the wrapped error for its text. A new alternative without message() therefore fails to compile
// until it gets its own lambda.
std::string CommandError::message() const {
    return std::visit(Overloaded{
                          [](const NotAudio&) -> std::string { return "only audio files can be opened"; },
                          [](const NotRecording&) -> std::string { return "no recording is running"; },
                          [](const EmptyKey&) -> std::string { return "the key is empty"; },
                          [](const MissingKey& m) -> std::string {
                              // This is the same name that to_json writes as "group".
                              return "no API key is stored for " + std::string(secrets::key_group_name(m.group));
                          },
                          [](const Task& t) -> std::string { return "a background task failed: " + t.cause; },
                          [](const auto& wrapped) -> std::string { return std::string(wrapped.message()); },
                      },
                      error_);
}

// The fallback gives no text for settings and platform errors and for CommandError's own structs;
// a Task's cause is already part of message(). Unlike in kind() and detail(), a new error type
// compiles without a lambda here and silently has no "detail".
std::optional<std::string> CommandError::cause() const {
    using R = std::optional<std::string>;
    return std::visit(
        Overloaded{
            [](const audio::AudioError& e) -> R {
                // The page's sentence says all of the causes.
                if (e.kind() == audio::AudioError::Kind::Failed && e.cause() == audio::AudioError::Cause::Device)
                    return e.detail();
                return std::nullopt;
            },
            // The page's sentence says what kind of failure; the text what failed.
            [](const platform::UpdateError& e) -> R { return text_or_none(e.message()); },
            [](const audio::DecodeError& e) -> R { return text_or_none(e.detail()); },
            [](const dictation::DictationError& e) -> R { return dictation_cause(e); },
            [](const assistant::AssistantError& e) -> R { return assistant_cause(e); },
            [](const reader::SpeechError& e) -> R { return speech_cause(e); },
            [](const text_file::TextFileError& e) -> R {
                if (e.kind() == text_file::TextFileError::Kind::Io) return e.detail();
                return std::nullopt;
            },
            [](const providers::ProviderError& e) -> R { return provider_cause(e); },
            [](const secrets::SecretError& e) -> R { return secret_cause(e); },
            [](const history::HistoryError& e) -> R {
                // A vault failure gives text only if the credential store caused it; other history
                // failures pass on their own detail. Drafts follow the same rule below.
                if (e.kind() == history::HistoryError::Kind::Vault) return vault_cause(*e.vault());
                return e.detail();
            },
            [](const draft::DraftError& e) -> R {
                if (e.kind() == draft::DraftError::Kind::Vault) return vault_cause(*e.vault());
                return e.detail();
            },
            [](const unsent::UnsentError& e) -> R { return unsent_cause(e); },
            [](const shortcut::ShortcutError& e) -> R { return text_or_none(e.detail()); },
            [](const auto&) -> R { return std::nullopt; },
        },
        error_);
}

// Settings, platform and task errors return an empty detail, so the page has no code for them and
// goes by kind and message. Without a fallback, each new error type must be decided on here.
ErrorDetail CommandError::detail() const {
    return std::visit(Overloaded{
                          [](const settings::SettingsError&) { return ErrorDetail{}; },
                          [](const platform::PlatformError&) { return ErrorDetail{}; },
                          [](const platform::UpdateError& e) { return with_code(update_code(e)); },
                          [](const audio::AudioError& e) { return with_code(audio_code(e)); },
                          [](const audio::DecodeError& e) { return with_code(decode_code(e)); },
                          [](const NotAudio&) { return with_code("notAudio"); },
                          [](const dictation::DictationError& e) { return dictation_detail(e); },
                          [](const assistant::AssistantError& e) { return assistant_detail(e); },
                          [](const reader::SpeechError& e) { return speech_detail(e); },
                          [](const text_file::TextFileError& e) { return with_code(text_file_code(e)); },
                          [](const providers::ProviderError& e) { return with_code(e.code()); },
                          [](const secrets::SecretError& e) { return with_code(e.code()); },
                          [](const history::HistoryError& e) {
                              // An Undecryptable vault becomes "locked" through this argument; its
                              // other failures keep the codes that drafts and kept recordings use.
                              if (e.kind() == history::HistoryError::Kind::Vault)
                                  return with_code(vault_code(*e.vault(), "locked"));
                              return with_code("storage");
                          },
                          [](const draft::DraftError& e) {
                              ErrorDetail d = with_code(e.kind() == draft::DraftError::Kind::Vault
                                                            ? vault_code(*e.vault(), "undecryptable")
                                                            : "storage");
                              // Set whatever the code is, so a vault failure and a storage failure
                              // can both report data kept aside.
                              d.set_aside = e.set_aside();
                              return d;
                          },
                          [](const unsent::UnsentError& e) { return with_code(unsent_code(e)); },
                          [](const NotRecording&) { return with_code("notRecording"); },
                          [](const EmptyKey&) { return with_code("emptyKey"); },
                          [](const MissingKey& m) {
                              // The same code and group as for a missing key in a dictation or
                              // assistant error, so the page can treat them alike; kind() still
                              // tells "ai" from "dictation".
                              ErrorDetail d = with_code("missingKey");
                              d.group = m.group;
                              return d;
                          },
                          [](const Task&) { return ErrorDetail{}; },
                          [](const shortcut::ShortcutError& e) { return with_code(shortcut_code(e)); },
                      },
                      error_);
}

// The order of the statements is the order of the members, so a new one belongs at its
// alphabetical place. For a missing key the result has code "missingKey", then group, kind
// "dictation" and message, and nothing else.
json::OrderedJson CommandError::to_json() const {
    const ErrorDetail d = detail();
    json::OrderedJson j = json::OrderedJson::object();
    // Written in ascending order of name.
    if (d.code) j["code"] = *d.code;
    // The names cross over: the JSON member "detail" comes from cause(), while detail() supplies
    // the members around it.
    if (auto c = cause()) j["detail"] = std::move(*c);
    if (d.group) j["group"] = std::string(secrets::key_group_name(*d.group));
    if (d.kept) j["kept"] = unsent::to_json(*d.kept);
    j["kind"] = std::string(kind());
    j["message"] = message();
    if (d.pending) j["pending"] = *d.pending;
    // Never written as false, so the page has to read absence as false.
    if (d.set_aside) j["setAside"] = true;
    return j;
}

// Building the object and turning it into text both happen inside the try, so a std::exception
// from either becomes the reply. The page must accept a bare string as well as an object.
platform::JsonText to_reply(const CommandError& error) {
    try {
        return platform::JsonText::of(error.to_json());
    } catch (const std::exception& e) {
        return platform::JsonText::string(e.what());
    }
}

}  // namespace kelmor::desktop
