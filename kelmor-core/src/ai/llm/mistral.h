// ai/llm/mistral.h — Mistral chat completions: the request and the first
// choice's content, which may be a text or an array of typed chunks.
#pragma once

#include "ai/llm.h"
#include "base/json.h"

namespace kelmor::llm::mistral {

// A string as it is; an array as the joined "text" of its {"type": "text"}
// chunks (possibly empty); anything else nothing.
std::optional<std::string> text_of(const json::Json& content);

// The answer of a completion request, read as complete() reads it.
Result<std::string, ProviderError> read_answer(const json::Parsed& doc);

// The first choice's content as text, untrimmed.
Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel);

// GET {mistral}/models: the ids of the chat-capable models that are not
// voxtral models, sorted, each once.
Result<std::vector<std::string>, ProviderError> models(const Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel);

}  // namespace kelmor::llm::mistral
