// readaloud/speech_parts.h — cutting a text into parts that one speech
// request each accepts: at paragraph breaks first, then sentence ends, then
// between words, and inside a word only when the word alone does not fit;
// the pieces are joined again greedily so each part is as long as allowed.
// Guarantees: every non-whitespace character stands once in the parts, in
// order; no part is empty or begins or ends with whitespace; every part
// passes the test unless it is a single character that does not.
// Not here: the limit of each provider (the reader chooses it, tts.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::speech_parts {

// Whether a candidate part is acceptable. It must be monotone: a text that
// passes still passes with characters taken away from its end.
using FitTest = std::function<bool(std::string_view)>;

// The ordered parts of the text; whitespace only gives none.
std::vector<std::string> split_to_fit(std::string_view text, const FitTest& fits);

// The chunks of one word: each the longest prefix of the rest (of at most
// 10,000 characters) that passes, or one character when none longer does.
std::vector<std::string> by_chars(std::string_view word, const FitTest& fits);

}  // namespace kelmor::speech_parts
