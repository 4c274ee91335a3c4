// ai/llm/anthropic.h — Anthropic messages: the request with its version
// header, the server-side fallback of four models, the effort chosen from the
// model name, and the answer's text blocks.
#pragma once

#include "ai/llm.h"

namespace kelmor::llm::anthropic {

inline constexpr std::string_view kApiVersion = "2026-10-21";
inline constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";

// "low" for "claude-" + a family of ASCII letters + "-" + a major version of
// at least 5; nothing otherwise.
std::optional<std::string_view> effort_for(std::string_view name);

// Whether the model is one of the four that get the server-side fallback
// (compared byte for byte, so no longer name that begins with one).
bool has_fallbacks(std::string_view name);

// The answer of a completion request, read as complete() reads it.
Result<std::string, ProviderError> read_answer(const json::Parsed& doc);

// The joined text blocks, untrimmed; the stop reason "refusal" is Declined.
Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel);

// GET {anthropic}/models?limit=100 (the first page only): the ids that
// begin with "claude-", sorted, duplicates kept.
Result<std::vector<std::string>, ProviderError> models(const Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel);

}  // namespace kelmor::llm::anthropic
