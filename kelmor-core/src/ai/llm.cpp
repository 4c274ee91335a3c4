/*
 * Routes a completion or a model-list query to the chosen provider and holds the request steps
 * that providers share. Llm picks the functions by provider id; those of Gemini and Mistral, for
 * instance, build a request and pass it back to ask() or ask_list() here, which set the time
 * limit, send it and read the reply as JSON. The text they extract returns through complete(),
 * which trims it and rejects an empty one.
 */
#include "ai/llm.h"

#include "ai/llm/anthropic.h"
#include "ai/llm/gemini.h"
#include "ai/llm/mistral.h"
#include "ai/llm/openai.h"
#include "base/text.h"

#include <iterator>
#include <limits>

namespace kelmor::llm {

Result<std::string, ProviderError> Llm::complete(std::string_view model, std::string_view system, std::string_view user,
                                                 const runtime::CancelToken& cancel) && {
    // The switch has no default, so this starting value is what a provider id outside the four
    // cases would return.
    Result<std::string, ProviderError> answer = unexpected(ProviderError::no_answer());
    switch (provider_) {
        case LlmProviderId::OpenAi: answer = openai::complete(http_, key_, model, system, user, cancel); break;
        case LlmProviderId::Anthropic: answer = anthropic::complete(http_, key_, model, system, user, cancel); break;
        case LlmProviderId::Gemini: answer = gemini::complete(http_, key_, model, system, user, cancel); break;
        case LlmProviderId::Mistral: answer = mistral::complete(http_, key_, model, system, user, cancel); break;
    }
    if (!answer) return answer;
    // The trimmed view points into the answer, so the return below copies it into a string of its
    // own.
    const std::string_view trimmed = text::trim(*answer);
    if (trimmed.empty()) return unexpected(ProviderError::no_answer());
    return std::string(trimmed);
}

Result<std::vector<std::string>, ProviderError> Llm::models(const runtime::CancelToken& cancel) && {
    switch (provider_) {
        case LlmProviderId::OpenAi: return openai::models(http_, key_, cancel);
        case LlmProviderId::Anthropic: return anthropic::models(http_, key_, cancel);
        case LlmProviderId::Mistral: return mistral::models(http_, key_, cancel);
        case LlmProviderId::Gemini: break;
    }
    return std::vector<std::string>(std::begin(kGeminiModels), std::end(kGeminiModels));
}

Result<json::Parsed, ProviderError> ask_list(providers::http::Request request, const secrets::ApiKey& key,
                                             const runtime::CancelToken& cancel) {
    // The limit must be set before the send, which takes the request over by move.
    request.timeout(kListTimeout);
    KELMOR_ASSIGN_OR_RETURN(auto response, providers::http::send(std::move(request), key, cancel));
    return providers::http::json(response);
}

Result<json::Parsed, ProviderError> ask(providers::http::Request request, const json::Json& body,
                                        const secrets::ApiKey& key, const runtime::CancelToken& cancel) {
    request.json(body).timeout(kCompletionTimeout);
    KELMOR_ASSIGN_OR_RETURN(auto response, providers::http::send(std::move(request), key, cancel));
    return providers::http::json(response);
}

json::Json chat_messages(std::string_view system, std::string_view user) {
    // The outer list is made an array explicitly; each inner list becomes an object because its
    // elements are all pairs that begin with a string.
    return json::Json::array({{{"content", system}, {"role", "system"}}, {{"content", user}, {"role", "user"}}});
}

std::optional<uint32_t> read_u32(std::string_view piece) {
    const auto n = text::parse_u64(piece);
    // The range is checked before the cast, which would wrap: 4294967296 would turn into 0 instead
    // of nothing.
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace kelmor::llm
