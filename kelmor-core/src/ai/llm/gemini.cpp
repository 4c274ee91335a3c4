/*
 * Builds Gemini completion requests and reads their answers. complete() joins both prompts into
 * one text, adds the safety settings and, for some model names, a thinking level, then passes the
 * request through ask() and the reply to read_answer(). That function reads the fields of each
 * candidate but takes text and finish reason from the first alone, and then tells a withheld
 * answer from an ordinary one.
 */
#include "ai/llm/gemini.h"

#include "base/json.h"
#include "base/text.h"
#include "net/answer.h"

namespace kelmor::llm::gemini {

namespace {

constexpr std::string_view kSafetyCategories[] = {
    "HARM_CATEGORY_HATE_SPEECH",
    "HARM_CATEGORY_DANGEROUS_CONTENT",
    "HARM_CATEGORY_SEXUALLY_EXPLICIT",
    "HARM_CATEGORY_HARASSMENT",
};

// Finish reasons that mean the answer was withheld rather than ended.
bool is_blocked(std::string_view reason) {
    return reason == "SPII" || reason == "SAFETY" || reason == "BLOCKLIST" || reason == "RECITATION" ||
           reason == "IMAGE_SAFETY" || reason == "PROHIBITED_CONTENT";
}

}  // namespace

Result<std::string, ProviderError> read_answer(const json::Parsed& doc) {
    using providers::answer::Null;
    using providers::answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct Answer", {"candidates", "promptFeedback"}));
    KELMOR_ASSIGN_OR_RETURN(auto candidates,
                            root.records("candidates", Null::refused, "struct Candidate", {"content", "finishReason"}));
    KELMOR_ASSIGN_OR_RETURN(const json::Json* feedback, root.any("promptFeedback", Null::absent));
    std::string text;
    std::optional<std::string> finish_reason;
    bool first = true;
    // Later candidates are still read, so an error in one of their fields fails the whole answer;
    // the first flag keeps their text and finish reason out of the result.
    for (const Record& candidate : candidates.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto content, candidate.record("content", Null::absent, "struct Content", {"parts"}));
        KELMOR_ASSIGN_OR_RETURN(auto reason, candidate.string("finishReason", Null::absent));
        std::optional<std::vector<Record>> parts;
        if (content) {
            KELMOR_ASSIGN_OR_RETURN(parts,
                                    content->records("parts", Null::refused, "struct Part", {"text", "thought"}));
        }
        for (const Record& part : parts.value_or(std::vector<Record>{})) {
            KELMOR_ASSIGN_OR_RETURN(const auto piece, part.string("text", Null::absent));
            KELMOR_ASSIGN_OR_RETURN(const auto thought, part.boolean("thought", Null::refused));
            // A part without a thought mark counts as answer text. Parts "Plan" (thought true),
            // "Hel" and "lo" give "Hello".
            if (first && piece && !thought.value_or(false)) text += *piece;
        }
        if (first) finish_reason = std::move(reason);
        // Cleared even when the candidate had no content, so a second candidate never stands in
        // for an empty first one.
        first = false;
    }
    // Without a candidate, feedback on the prompt means it was blocked.
    if (first && feedback) return unexpected(ProviderError::declined());
    // A blocking reason is an error only when nothing but white space came with it: "SAFETY" after
    // "Partly" still returns "Partly". Empty text with another reason, or with none, is returned
    // as it is, and Llm::complete turns it into NoAnswer.
    if (finish_reason && is_blocked(*finish_reason) && text::trim(text).empty())
        return unexpected(ProviderError::declined());
    return text;
}

std::optional<std::string_view> thinking_level_for(std::string_view name) {
    if (!name.starts_with("gemini-")) return std::nullopt;
    const std::string_view rest = name.substr(7);
    // Takes the characters up to the first "-" or ".", or all of them when there is neither.
    // "gemini-3.5-flash" gives "3", which passes; "gemini-2.5-flash" gives "2", which is too low;
    // "gemini-flash" gives "flash", which is no number.
    const auto major = read_u32(rest.substr(0, rest.find_first_of("-.")));
    if (!major || *major < 3) return std::nullopt;
    // The second search is needed because "gemini-3.5-flash-lite" contains "-flash" as well.
    if (name.find("-flash") == std::string_view::npos || name.find("-flash-lite") != std::string_view::npos)
        return std::nullopt;
    return "low";
}

Result<std::string, ProviderError> complete(const Http& http, const secrets::ApiKey& key, std::string_view model,
                                            std::string_view system, std::string_view user,
                                            const runtime::CancelToken& cancel) {
    std::string prompt(system);
    prompt += "\n\n";
    prompt += user;
    json::Json safety = json::Json::array();
    for (std::string_view category : kSafetyCategories)
        safety.push_back({{"category", category}, {"threshold", "BLOCK_ONLY_HIGH"}});
    json::Json body = {
        {"contents", json::Json::array({{{"parts", json::Json::array({{{"text", prompt}}})}, {"role", "user"}}})},
        {"safetySettings", std::move(safety)},
    };
    // Without a level the whole generationConfig member stays out of the body, rather than being
    // sent empty.
    if (const auto level = thinking_level_for(model))
        body["generationConfig"] = {{"thinkingConfig", {{"thinkingLevel", *level}}}};
    // The model is one path segment, whatever it holds.
    auto request =
        http.post(http.endpoints().gemini + "/models/" + providers::http::path_segment(model) + ":generateContent")
            .header("x-goog-api-key", std::string(key.text()));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, ask(std::move(request), body, key, cancel));
    return read_answer(doc);
}

}  // namespace kelmor::llm::gemini
