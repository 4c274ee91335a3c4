// readaloud/voices.h — the voices read-aloud offers: the fixed OpenAI and
// Gemini lists, the lists fetched from ElevenLabs, Google Cloud and Mistral
// (paged), and the automatic choice of a Mistral voice for a text.
// Guarantees: nothing is cached; each call asks the provider again, one
// request after another, each within 15 s; only the key is sent, no text.
// Not here: the key lookup and the command (the reader's), synthesis.
#pragma once

#include "ai/actions.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::tts {

// One selectable voice: the id synthesis sends and the settings store, and
// the label shown to the user.
struct VoiceOption {
    std::string id;
    std::string name;

    // {"id": …, "name": …} in this order.
    json::OrderedJson to_json() const;
    bool operator==(const VoiceOption&) const = default;
};

inline constexpr std::chrono::milliseconds kVoiceListTimeout = std::chrono::seconds(15);

// One option per name, id and name both that name, in order.
std::vector<VoiceOption> named(std::span<const std::string_view> names);

}  // namespace kelmor::tts

namespace kelmor::tts::openai {
// The ten voices OpenAI synthesis accepts.
std::vector<VoiceOption> voices();
}  // namespace kelmor::tts::openai

namespace kelmor::tts::gemini {
// The thirty voices Gemini synthesis accepts.
std::vector<VoiceOption> voices();
}  // namespace kelmor::tts::gemini

namespace kelmor::tts::elevenlabs {
// The account's voices as listed; a voice without a name is labelled by its id.
Result<std::vector<VoiceOption>, providers::ProviderError> voices(
    const providers::Http& http, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel = runtime::CancelToken());
// The list answer, read as voices() reads it.
Result<std::vector<VoiceOption>, providers::ProviderError> read_voices(const json::Parsed& doc);
}  // namespace kelmor::tts::elevenlabs

namespace kelmor::tts::google {
// Two ASCII lower-case letters, "-", two upper-case ones, "-" and at least
// one more character: "en-US-Neural2-A" is one, "cmn-CN-Wavenet-A" is not.
bool is_voice_name(std::string_view name);

// The listed names that are voice names, sorted by their bytes (stable, so
// a name listed twice stays twice).
Result<std::vector<VoiceOption>, providers::ProviderError> voices(
    const providers::Http& http, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel = runtime::CancelToken());
// The list answer, read as voices() reads it.
Result<std::vector<VoiceOption>, providers::ProviderError> read_voices(const json::Parsed& doc);
}  // namespace kelmor::tts::google

namespace kelmor::tts::mistral {

// A listed voice. The list does not say whether a voice is one of the
// service's presets or the account's own: the request chooses (VoiceType).
struct Voice {
    std::string id;
    std::string name;
    std::vector<std::string> languages;

    bool operator==(const Voice&) const = default;
};

// Which voices a list request asks for: every one, the service's presets,
// or the account's own (custom) voices.
enum class VoiceType : uint8_t { all, preset, custom };

// Pages of 100, at most ten, in the service's order. The first page's
// failure is the error; a later page that cannot be sent ends the list
// quietly, but one that arrives unreadable fails it. A cancelled call fails
// rather than give a partial list to a reading that was stopped.
Result<std::vector<Voice>, providers::ProviderError> list(const providers::Http& http, const secrets::ApiKey& key,
                                                          const runtime::CancelToken& cancel = runtime::CancelToken(),
                                                          VoiceType type = VoiceType::all);

// Every listed voice, the account's own included; a voice without a name is
// labelled by its id.
Result<std::vector<VoiceOption>, providers::ProviderError> voices(
    const providers::Http& http, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel = runtime::CancelToken());

// The first voice that speaks the language (English when none was told),
// else the first one; nothing for an empty list.
std::optional<std::string> pick_voice(std::span<const Voice> voices, actions::ResponseLanguage language);

// The voice to read this text with, chosen afresh by the text's language
// from the service's presets; the account's own (cloned) voices only when
// the service lists no preset at all. BadAnswer("Mistral lists no voice")
// when there is none.
Result<std::string, providers::ProviderError> voice_for(const providers::Http& http, const secrets::ApiKey& key,
                                                        std::string_view text,
                                                        const runtime::CancelToken& cancel = runtime::CancelToken());

}  // namespace kelmor::tts::mistral
