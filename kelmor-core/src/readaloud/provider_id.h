// readaloud/provider_id.h — the user's choice of text-to-speech provider for
// read-aloud. Reading it from JSON never fails: an unknown value is Mistral.
#pragma once

#include "base/choice.h"

#include <cstdint>

namespace kelmor::tts {

struct TtsProviderTable {
    enum Value : uint8_t { OpenAi, Gemini, ElevenLabs, Google, Mistral };
    static constexpr choice::Named<Value> kNames[] = {
        {OpenAi, "openai"}, {Gemini, "gemini"}, {ElevenLabs, "elevenlabs"}, {Google, "google"}, {Mistral, "mistral"},
    };
    static constexpr Value kDefault = Mistral;
};

// Its name is also the key of the read-aloud section's voices map.
class TtsProviderId : public choice::ProviderChoice<TtsProviderId, TtsProviderTable> {
public:
    using ProviderChoice::ProviderChoice;
};

}  // namespace kelmor::tts
