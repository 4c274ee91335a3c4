/*
 * Asks the chat completions endpoint for one answer and lists the models that suit it. complete()
 * builds the body, sends it with ask() and leaves the parsed reply to read_answer(), while
 * models() fetches the ids and keeps those that is_chat_model() accepts. Both paths depend on
 * is_reasoning_model(), which compares case as given, so is_chat_model() lower-cases an id before
 * asking it. Nothing is kept between calls, and an error from a step goes straight back to the
 * caller.
 */
#include "ai/llm/openai.h"

#include "base/json.h"
#include "base/text.h"
#include "net/answer.h"

#include <algorithm>

namespace kelmor::llm::openai {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string, ProviderError> read_answer(const json::Parsed& doc) {
    using providers::answer::Null;
    using providers::answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct Answer", {"choices"}));
    KELMOR_ASSIGN_OR_RETURN(auto choices, root.records("choices", Null::refused, "struct Choice", {"message"}));
    std::optional<std::string> content;
    bool refused = false;
    bool first = true;
    // Only the first choice can supply the answer, but later ones are still read, so one that
    // cannot be read fails the whole call.
    for (const Record& choice : choices.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto message,
                                choice.record("message", Null::absent, "struct Message", {"content", "refusal"}));
        // A first choice without a message still uses up the first place: the result is no_answer,
        // even if a later choice has content.
        if (!message) {
            first = false;
            continue;
        }
        KELMOR_ASSIGN_OR_RETURN(auto text, message->string("content", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(auto refusal, message->string("refusal", Null::absent));
        if (first) {
            content = std::move(text);
            refused = refusal.has_value();
        }
        first = false;
    }
    // The refusal goes first, so a choice with both refusal and content is declined. Content that
    // is present but empty counts as an answer.
    if (refused) return unexpected(ProviderError::declined());
    if (!content) return unexpected(ProviderError::no_answer());
    return std::move(*content);
}

bool is_reasoning_model(std::string_view name) {
    if (name.starts_with("ft:")) {
        name.remove_prefix(3);
        // "ft:gpt-5-mini:team" becomes "gpt-5-mini"; without a second colon the whole rest is
        // kept.
        name = name.substr(0, name.find(':'));
    }
    bool qualifies = false;
    if (name.starts_with("gpt-")) {
        const std::string_view rest = name.substr(4);
        size_t digits = 0;
        while (digits < rest.size() && is_digit(rest[digits])) ++digits;
        // The whole run of digits is the major version: "gpt-4o" gives 4 and fails, "gpt-5.1"
        // gives 5 and "gpt-10" gives 10, which both pass.
        const auto major = read_u32(rest.substr(0, digits));
        qualifies = digits > 0 && major && *major >= 5;
    } else {
        qualifies = name.size() >= 2 && name[0] == 'o' && is_digit(name[1]);
    }
    return qualifies && name.find("-chat") == std::string_view::npos;
}

bool is_chat_model(std::string_view id) {
    const std::string lower = text::to_lower_full(id);
    const std::string_view name = lower;
    // A fine-tuned id passes here only through is_reasoning_model(): "ft:gpt-5:x" goes on,
    // "ft:gpt-4o:x" is dropped.
    if (!name.starts_with("gpt-") && !is_reasoning_model(name)) return false;
    for (const std::string_view word :
         {"audio", "realtime", "transcribe", "tts", "search", "image", "embedding", "moderation", "instruct", "codex"})
        if (name.find(word) != std::string_view::npos) return false;
    // Whole pieces between hyphens are compared, the last included, so "gpt-5-pro" is rejected
    // while "gpt-5-prompt" is kept.
    size_t begin = 0;
    for (;;) {
        const size_t end = name.find('-', begin);
        if (name.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin) == "pro")
            return false;
        if (end == std::string_view::npos) return true;
        begin = end + 1;
    }
}

Result<std::vector<std::string>, ProviderError> models(const Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel) {
    KELMOR_ASSIGN_OR_RETURN(const auto doc,
                            ask_list(http.get(http.endpoints().openai + "/models").bearer(key.text()), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(auto ids, providers::answer::model_ids(doc));
    std::erase_if(ids, [](const std::string& id) { return !is_chat_model(id); });
    // Byte order, not version order: "gpt-10" comes before "gpt-5".
    std::sort(ids.begin(), ids.end());
    return ids;
}

Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel) {
    json::Json body = {
        {"max_completion_tokens", kMaxOutputTokens},
        {"messages", chat_messages(system, user)},
        {"model", model},
    };
    if (is_reasoning_model(model)) body["reasoning_effort"] = "low";
    KELMOR_ASSIGN_OR_RETURN(
        const auto doc,
        ask(http.post(http.endpoints().openai + "/chat/completions").bearer(key.text()), body, key, cancel));
    return read_answer(doc);
}

}  // namespace kelmor::llm::openai
