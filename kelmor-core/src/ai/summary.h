// ai/summary.h — automatic summaries of a long dictation: when a text is long
// enough, the prompts that ask a model for a summary, key points and to-dos
// in a fixed plain-text format, and the reading of that format.
// Guarantees: parsing never fails (what it cannot find is empty); the
// prompts carry the text exactly as given.
// Not here: whether a summary is made and the request (assistant.h).
#pragma once

#include "ai/actions.h"
#include "base/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::summary {

struct Summary {
    std::string summary;
    std::vector<std::string> points;
    std::vector<std::string> todos;

    // {"summary", "points", "todos"}.
    json::OrderedJson to_json() const;
    bool operator==(const Summary&) const = default;
};

inline constexpr size_t kMinWords = 200;

// At least kMinWords pieces between runs of Unicode white space.
bool is_long_enough(std::string_view text);

// The format and the untrusted-data rule around the answer language (the
// text's detected language when it is Auto).
std::string system_prompt(actions::ResponseLanguage language, std::string_view text);
// "<transcript>\n", the text, "\n</transcript>".
std::string user_prompt(std::string_view text);

// The "SUMMARY" section, and the bullets of "POINTS" and "TODOS".
Summary parse(std::string_view answer);
// The text after the first "###" heading of that name (ASCII case ignored,
// spaces and tabs allowed after the marker) up to the next "###", trimmed;
// empty when there is no such heading.
std::string_view section(std::string_view answer, std::string_view name);
// One entry per line, its leading run of "-", "*" and "•" removed; blank
// entries and a lone "-" are dropped.
std::vector<std::string> bullets(std::string_view section);

}  // namespace kelmor::summary
