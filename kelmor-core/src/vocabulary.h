// vocabulary.h — the user's vocabulary: terms that correct misheard words in
// a transcript and are offered to the providers as hints.
#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor::vocabulary {

struct VocabTerm {
    std::string term;                   // as written by the user, not trimmed
    std::vector<std::string> variants;  // misheard forms replaced by the term
    bool fuzzy = true;                  // also replace words close to the term

    // An object with a string "term"; other elements give nothing. Variants
    // are the string elements of an array "variants"; "fuzzy" defaults to true.
    static std::optional<VocabTerm> from_json(const json::Json& value);
    json::OrderedJson to_json() const;

    bool operator==(const VocabTerm&) const = default;
};

}  // namespace kelmor::vocabulary
