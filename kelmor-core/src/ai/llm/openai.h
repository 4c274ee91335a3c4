// ai/llm/openai.h — OpenAI chat completions: the request, the reasoning
// effort chosen from the model name, and the first choice's answer.
#pragma once

#include "ai/llm.h"

namespace kelmor::llm::openai {

// "gpt-" with a major version of at least 5, or "o" and a digit (after an
// "ft:" prefix and before its ":" suffix), and no "-chat" in the name.
bool is_reasoning_model(std::string_view name);

// The first choice's content, untrimmed; its refusal is Declined.
Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel);

}  // namespace kelmor::llm::openai
