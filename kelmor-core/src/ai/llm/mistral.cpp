#include "ai/llm/mistral.h"

#include "net/answer.h"

namespace kelmor::llm::mistral {

namespace {

constexpr double kTemperature = 0.7;

Result<std::string, ProviderError> read_answer(const json::Parsed& doc) {
    using providers::answer::Null;
    using providers::answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct Answer", {"choices"}));
    KELMOR_ASSIGN_OR_RETURN(auto choices, root.records("choices", Null::refused, "struct Choice", {"message"}));
    std::optional<std::string> text;
    bool first = true;
    for (const Record& choice : choices.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto message, choice.record("message", Null::absent, "struct Message", {"content"}));
        if (message) {
            KELMOR_ASSIGN_OR_RETURN(const json::Json* content, message->any("content", Null::absent));
            if (first && content) text = text_of(*content);
        }
        first = false;
    }
    if (!text) return unexpected(ProviderError::no_answer());
    return std::move(*text);
}

}  // namespace

std::optional<std::string> text_of(const json::Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::string out;
    for (const json::Json& chunk : content) {
        if (!chunk.is_object()) continue;
        const auto type = chunk.find("type");
        const auto text = chunk.find("text");
        if (type == chunk.end() || text == chunk.end() || !text->is_string()) continue;
        if (*type == "text") out += text->get_ref<const std::string&>();
    }
    return out;
}

Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel) {
    const json::Json body = {
        {"max_tokens", kMaxOutputTokens},
        {"messages", chat_messages(system, user)},
        {"model", model},
        {"stream", false},
        {"temperature", kTemperature},
    };
    KELMOR_ASSIGN_OR_RETURN(const auto doc,
                            ask(http.post(http.endpoints().mistral + "/chat/completions").bearer(key.text()), body,
                                key, cancel));
    return read_answer(doc);
}

}  // namespace kelmor::llm::mistral
