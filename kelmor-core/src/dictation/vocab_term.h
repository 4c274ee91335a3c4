// dictation/vocab_term.h — one entry of the user's vocabulary as the settings
// store it. A value file: the settings record reads it without the vocabulary
// correction itself (dictation/vocabulary.h).
// Guarantees: reading never fails; unknown members and wrong types are ignored.
#pragma once

#include "base/json.h"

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
    static std::optional<VocabTerm> from_json(const json::Json& value) {
        if (!value.is_object()) return std::nullopt;
        const auto term = value.find("term");
        if (term == value.end() || !term->is_string()) return std::nullopt;
        VocabTerm out;
        out.term = term->get<std::string>();
        if (auto variants = value.find("variants"); variants != value.end() && variants->is_array())
            for (const auto& v : *variants)
                if (v.is_string()) out.variants.push_back(v.get<std::string>());
        if (auto fuzzy = value.find("fuzzy"); fuzzy != value.end() && fuzzy->is_boolean())
            out.fuzzy = fuzzy->get<bool>();
        return out;
    }

    json::OrderedJson to_json() const {
        json::OrderedJson out = json::OrderedJson::object();
        out["term"] = term;
        out["variants"] = variants;
        out["fuzzy"] = fuzzy;
        return out;
    }

    bool operator==(const VocabTerm&) const = default;
};

}  // namespace kelmor::vocabulary
