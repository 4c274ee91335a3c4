// stt/provider_id.h — the user's choice of speech-to-text provider and
// the rule that turns a stored model name into one that provider accepts.
// Guarantees: reading a choice from JSON never fails (unknown means Mistral);
// usable_model never returns an empty name.
#pragma once

#include "base/choice.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::providers {

struct SttProviderTable {
    enum Value : uint8_t { OpenAi, Gemini, Mistral, Google, ElevenLabs };
    static constexpr choice::Named<Value> kNames[] = {
        {OpenAi, "openai"}, {Gemini, "gemini"}, {Mistral, "mistral"}, {Google, "google"}, {ElevenLabs, "elevenlabs"},
    };
    static constexpr Value kDefault = Mistral;
};

// Its name is also the key of the dictation section's models map.
class SttProviderId : public choice::ProviderChoice<SttProviderId, SttProviderTable> {
public:
    using ProviderChoice::ProviderChoice;

    std::string_view default_model() const;
    // The stored model when this provider can use it, otherwise the default.
    std::string usable_model(std::string_view stored) const;
};

}  // namespace kelmor::providers
