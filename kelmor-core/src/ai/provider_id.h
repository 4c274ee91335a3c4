// ai/provider_id.h — the user's choice of language-model provider for the
// AI actions. Reading it from JSON never fails: an unknown value is Mistral.
#pragma once

#include "base/choice.h"

#include <cstdint>

namespace kelmor::llm {

struct LlmProviderTable {
    enum Value : uint8_t { OpenAi, Anthropic, Gemini, Mistral };
    static constexpr choice::Named<Value> kNames[] = {
        {OpenAi, "openai"},
        {Anthropic, "anthropic"},
        {Gemini, "gemini"},
        {Mistral, "mistral"},
    };
    static constexpr Value kDefault = Mistral;
};

// Its name is also the key of the AI section's models map.
class LlmProviderId : public choice::ProviderChoice<LlmProviderId, LlmProviderTable> {
public:
    using ProviderChoice::ProviderChoice;
};

}  // namespace kelmor::llm
