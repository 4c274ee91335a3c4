// ai/actions.h — what an AI action asks of the language model: the answer
// language the user chose, the Action the page sends with its fixed
// instruction, and the system and user prompts built from them.
// Guarantees: everything here is a pure function of its inputs; the user's
// text reaches a model only between "<text>" and "</text>" lines, under a
// system prompt that declares it untrusted data.
// Not here: the language detector (language.h), sending (llm.h).
#pragma once

#include "base/choice.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::actions {

struct ResponseLanguageTable {
    // Auto: no fixed language; the actions decide from the text.
    enum Value : uint8_t { Auto, De, En, Es };
    static constexpr choice::Named<Value> kNames[] = {{Auto, "auto"}, {De, "de"}, {En, "en"}, {Es, "es"}};
    static constexpr Value kDefault = Auto;
};

// Read from exactly "de", "en" or "es"; every other JSON value is Auto.
class ResponseLanguage : public choice::LenientChoice<ResponseLanguage, ResponseLanguageTable> {
public:
    using LenientChoice::LenientChoice;
};

// Twelve fixed actions, each with its own instruction, and Custom, whose
// instruction is the user's text, used as given (not trimmed, may be empty).
class Action {
public:
    enum class Kind : uint8_t {
        Summarize,
        Todos,
        Rewrite,
        Friendly,
        Keypoints,
        Translate,
        Formal,
        Simplify,
        Meeting,
        Email,
        Blog,
        Social,
        Custom,
    };

    // kind must not be Custom.
    static Action fixed(Kind kind);
    static Action custom(std::string instruction) { return Action(Kind::Custom, std::move(instruction)); }

    // The page's form, {"kind": "rewrite"} or {"kind": "custom",
    // "instruction": "…"}; the kind may also be {"rewrite": null}, and the
    // whole value the array ["custom", "…"]. Other members are ignored. The
    // error says what was wrong, naming the value "adjacently tagged enum
    // Action" and its kind "variant identifier".
    static Result<Action, json::JsonError> from_json(const json::Json& value);

    Kind kind() const { return kind_; }
    // "summarize", …, "custom".
    std::string_view name() const;
    // The fixed instruction, or the custom one unchanged.
    std::string_view instruction() const;

    bool operator==(const Action&) const = default;

private:
    Action(Kind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
    Kind kind_;
    std::string custom_;
};

// "German", "English" or "Spanish"; language must not be Auto.
std::string_view language_name(ResponseLanguage language);

// The sentence that tells a model its answer language: for De, En or Es the
// fixed-language line naming it; for Auto the same-language line.
std::string language_line(ResponseLanguage language);

// The base prompt; unless the action is Translate, a space and the language
// line of the response language (detected in the text when it is Auto).
std::string system_prompt(const Action& action, ResponseLanguage language, std::string_view text);

// The instruction, "\n\n<text>\n", the text and "\n</text>"; unless the
// action is Translate or no language is fixed or detected, "\n\n" and the
// fixed-language line after it.
std::string user_prompt(const Action& action, ResponseLanguage language, std::string_view text);

}  // namespace kelmor::actions
