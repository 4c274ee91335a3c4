#include "vocabulary.h"

namespace kelmor::vocabulary {

std::optional<VocabTerm> VocabTerm::from_json(const json::Json& value) {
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

json::OrderedJson VocabTerm::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["term"] = term;
    out["variants"] = variants;
    out["fuzzy"] = fuzzy;
    return out;
}

}  // namespace kelmor::vocabulary
