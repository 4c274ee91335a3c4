// readaloud/settings.h — read-aloud. For now: its settings section ("speech") with the
// provider, the chosen voices and the speaking rate.
// Guarantees: reading the section never fails; speed is always finite and
// within 0.25 to 4.0.
#pragma once

#include "base/json.h"
#include "readaloud/provider_id.h"
#include "store/settings/readable.h"

#include <string>

namespace kelmor::reader {

struct SpeechSettings {
    tts::TtsProviderId provider;
    settings::StringMap voices;  // provider name → chosen voice; keys not validated
    float speed = 1.0f;

    // The stored voice for the provider when it is not empty, otherwise the
    // provider's default voice; empty only for Mistral, which then picks one.
    std::string voice(tts::TtsProviderId for_provider) const;

    // Each known member of an object read on its own (see readable_section).
    static SpeechSettings read_members(const json::Json& object);
    json::OrderedJson to_json() const;

    bool operator==(const SpeechSettings&) const = default;
};

// A JSON number narrowed to the nearest 32-bit float: positive finite values
// are limited to 0.25..4.0; zero, negative, non-finite and non-numbers give 1.0.
float readable_speed(const json::Json& value);

}  // namespace kelmor::reader
