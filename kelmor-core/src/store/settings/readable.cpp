/*
 * Reads loosely typed JSON into plain values, answering the wrong type with false, an empty
 * container or a skipped element, so the section readers need no error path.
 */
#include "store/settings/readable.h"

namespace kelmor::settings {

bool readable_bool(const json::Json& value) { return value.is_boolean() && value.get<bool>(); }

StringMap readable_strings(const json::Json& value) {
    StringMap out;
    // Needed before the loop, because key() is valid only for objects.
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
    return out;
}

std::vector<vocabulary::VocabTerm> readable_terms(const json::Json& value) {
    std::vector<vocabulary::VocabTerm> out;
    if (!value.is_array()) return out;
    // An unreadable term is skipped and the others keep their order.
    for (const auto& element : value)
        if (auto term = vocabulary::VocabTerm::from_json(element)) out.push_back(std::move(*term));
    return out;
}

const json::Json& member_or_null(const json::Json& object, const char* name) {
    // Static, so the returned reference stays valid; a found member lives only as long as the
    // object.
    static const json::Json null_value;
    const auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

std::string non_empty_or(const StringMap& map, std::string_view key, std::string_view fallback) {
    const auto it = map.find(key);
    return std::string(it != map.end() && !it->second.empty() ? std::string_view(it->second) : fallback);
}

json::OrderedJson write_strings(const StringMap& map) {
    json::OrderedJson out = json::OrderedJson::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

}  // namespace kelmor::settings
