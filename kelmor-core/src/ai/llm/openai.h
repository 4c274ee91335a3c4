// ai/llm/openai.h — OpenAI chat completions: the request, the reasoning
// effort chosen from the model name, the first choice's answer, and which
// listed models are text-chat models.
#pragma once

#include "ai/llm.h"

namespace kelmor::llm::openai {

// "gpt-" with a major version of at least 5, or "o" and a digit (after an
// "ft:" prefix and before its ":" suffix), and no "-chat" in the name.
bool is_reasoning_model(std::string_view name);

// The answer of a completion request, read as complete() reads it.
Result<std::string, ProviderError> read_answer(const json::Parsed& doc);

// The first choice's content, untrimmed; its refusal is Declined.
Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel);

// A "gpt-" or reasoning model name (ids compared lower-cased) that is not
// an audio, real-time, transcription, speech, search, image, embedding,
// moderation, instruct or codex model, and has no "-pro-" piece.
bool is_chat_model(std::string_view id);

// GET {openai}/models: the chat models' ids, sorted, duplicates kept.
Result<std::vector<std::string>, ProviderError> models(const Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel);

}  // namespace kelmor::llm::openai
