// ai/llm.h — Llm, the one client through which AI actions and summaries
// ask a language model for text: one system and one user prompt sent to the
// chosen provider as a single request, the answer returned trimmed; and the
// provider's models that suit text chat.
// Guarantees: one request per call, no retry; every error of the HTTP layer
// comes back unchanged; an answer is never empty; nothing is cached.
// Not here: each provider's request and answer (llm/*.h), prompts (actions.h).
#pragma once

#include "ai/provider_id.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::llm {

using providers::Http;
using providers::ProviderError;

// The limit of one whole completion request, the model's thinking included.
inline constexpr std::chrono::milliseconds kCompletionTimeout = std::chrono::seconds(300);
// The most output tokens asked for (Gemini gets no cap).
inline constexpr int kMaxOutputTokens = 16000;
// The limit of one whole model-list request.
inline constexpr std::chrono::milliseconds kListTimeout = std::chrono::seconds(15);
// Gemini's models are not asked for: these, in this order.
inline constexpr std::string_view kGeminiModels[] = {"gemini-3.8-flash", "gemini-3.5-flash", "gemini-3.5-flash-lite"};

// A value made for one call: it borrows the client and the key.
class Llm {
public:
    Llm(const Http& http, const secrets::ApiKey& key, LlmProviderId provider)
        : http_(http), key_(key), provider_(provider) {}

    // The model's answer with white space trimmed from both ends; an answer
    // that is empty then is NoAnswer. The model name and the prompts are sent
    // unchanged.
    Result<std::string, ProviderError> complete(std::string_view model, std::string_view system, std::string_view user,
                                                const runtime::CancelToken& cancel = runtime::CancelToken()) &&;

    // The ids of the provider's text-chat models, each as the provider wrote
    // it; Gemini's fixed list is given without a request.
    Result<std::vector<std::string>, ProviderError> models(
        const runtime::CancelToken& cancel = runtime::CancelToken()) &&;

private:
    const Http& http_;
    const secrets::ApiKey& key_;
    LlmProviderId provider_;
};

// The steps every provider shares: the JSON body and the completion time
// limit set on the request, the send, and the answer read as JSON.
Result<json::Parsed, ProviderError> ask(providers::http::Request request, const json::Json& body,
                                        const secrets::ApiKey& key, const runtime::CancelToken& cancel);

// A model-list request with its time limit sent, and its answer read as JSON.
Result<json::Parsed, ProviderError> ask_list(providers::http::Request request, const secrets::ApiKey& key,
                                             const runtime::CancelToken& cancel);

// The chat messages of OpenAI and Mistral: the system prompt with the role
// "system", then the user prompt with the role "user".
json::Json chat_messages(std::string_view system, std::string_view user);

// What the model-name rules read as a number: ASCII digits with at most one
// leading "+", up to 2^32-1; anything else is nothing.
std::optional<uint32_t> read_u32(std::string_view piece);

}  // namespace kelmor::llm
