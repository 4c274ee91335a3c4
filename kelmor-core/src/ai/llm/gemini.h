// ai/llm/gemini.h — Gemini generate-content: the system prompt sent ahead
// of the user prompt in one user part, the thinking level chosen from the
// model name, the safety settings, and the first candidate's text.
#pragma once

#include "ai/llm.h"

namespace kelmor::llm::gemini {

// "low" for "gemini-" + a major version of at least 3 and a "-flash" that is
// no "-flash-lite"; nothing otherwise.
std::optional<std::string_view> thinking_level_for(std::string_view name);

// The answer of a completion request, read as complete() reads it.
Result<std::string, ProviderError> read_answer(const json::Parsed& doc);

// The first candidate's parts that are no thoughts, joined and untrimmed;
// a blocked prompt, or a candidate stopped for safety with no text, is
// Declined.
Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel);

}  // namespace kelmor::llm::gemini
