/*
 * Builds Mistral chat and model-list requests and reads the replies. A completion runs from
 * complete() through ask() to read_answer(), which gives the first choice's content to text_of(),
 * as that content can have more than one shape. A model list runs through ask_list() and
 * chat_model_ids(), and models() then filters, sorts and removes duplicates.
 */
#include "ai/llm/mistral.h"

#include "net/answer.h"

#include <algorithm>

namespace kelmor::llm::mistral {

namespace {

constexpr double kTemperature = 0.7;

}  // namespace

Result<std::string, ProviderError> read_answer(const json::Parsed& doc) {
    using providers::answer::Null;
    using providers::answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct Answer", {"choices"}));
    KELMOR_ASSIGN_OR_RETURN(auto choices, root.records("choices", Null::refused, "struct Choice", {"message"}));
    // Stays unset when there is no first choice, no message, no content, or content of a shape
    // that text_of() does not read; all of these end as NoAnswer below. An empty string does count
    // as text here and is rejected later, in Llm::complete.
    std::optional<std::string> text;
    bool first = true;
    // Choices after the first are read only so that an error in their fields fails the answer;
    // their text is not used.
    for (const Record& choice : choices.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto message, choice.record("message", Null::absent, "struct Message", {"content"}));
        if (message) {
            KELMOR_ASSIGN_OR_RETURN(const json::Json* content, message->any("content", Null::absent));
            if (first && content) text = text_of(*content);
        }
        // Cleared outside the message test, so a first choice without a message is not replaced by
        // the second.
        first = false;
    }
    if (!text) return unexpected(ProviderError::no_answer());
    return std::move(*text);
}

namespace {

// The chat-capable entries' ids; an entry without capabilities has none.
Result<std::vector<std::string>, ProviderError> chat_model_ids(const json::Parsed& doc) {
    using providers::answer::Null;
    using providers::answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record list, Record::root(doc, "struct ModelList", {"data"}));
    KELMOR_ASSIGN_OR_RETURN(auto entries,
                            list.records("data", Null::refused, "struct ModelEntry", {"id", "capabilities"}));
    // A list without "data" is an error, unlike a completion without "choices", which passes
    // through an empty loop to NoAnswer.
    if (!entries) return unexpected(Record::missing("data", "struct ModelList"));
    std::vector<std::string> ids;
    for (const Record& entry : *entries) {
        // The id is read before the capabilities, so one entry without an id fails the whole list,
        // even if that entry could not chat.
        KELMOR_ASSIGN_OR_RETURN(auto id, entry.string("id", Null::refused));
        if (!id) return unexpected(Record::missing("id", "struct ModelEntry"));
        KELMOR_ASSIGN_OR_RETURN(
            auto capabilities, entry.record("capabilities", Null::refused, "struct Capabilities", {"completion_chat"}));
        // Stays unset when the capabilities or the flag inside them are absent; both then count as
        // not able to chat.
        std::optional<bool> chat;
        if (capabilities) {
            KELMOR_ASSIGN_OR_RETURN(chat, capabilities->boolean("completion_chat", Null::refused));
        }
        if (chat.value_or(false)) ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace

std::optional<std::string> text_of(const json::Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::string out;
    // Chunks that do not fit are skipped instead of failing the answer. A "text" chunk "A", a
    // chunk of another type and a "text" chunk "B" give "AB"; an array with no usable chunk gives
    // an empty string, not nothing.
    for (const json::Json& chunk : content) {
        if (!chunk.is_object()) continue;
        const auto type = chunk.find("type");
        const auto text = chunk.find("text");
        // The end checks must stand before the type test, since both iterators are dereferenced
        // after them.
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
    KELMOR_ASSIGN_OR_RETURN(
        const auto doc,
        ask(http.post(http.endpoints().mistral + "/chat/completions").bearer(key.text()), body, key, cancel));
    return read_answer(doc);
}

Result<std::vector<std::string>, ProviderError> models(const Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel) {
    KELMOR_ASSIGN_OR_RETURN(const auto doc,
                            ask_list(http.get(http.endpoints().mistral + "/models").bearer(key.text()), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(auto ids, chat_model_ids(doc));
    // Matches the word anywhere in the id, not only at its start, and only in lower case.
    std::erase_if(ids, [](const std::string& id) { return id.find("voxtral") != std::string::npos; });
    std::sort(ids.begin(), ids.end());
    // std::unique drops only equal neighbours, so the sort has to come first: "b", "a", "b" is
    // sorted to "a", "b", "b" and then cut to "a", "b".
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace kelmor::llm::mistral
