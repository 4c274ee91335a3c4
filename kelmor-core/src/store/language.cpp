/*
 * Finds a language tag in the fixed table and keeps only its index, so that the spelling handed in
 * is dropped and an unknown tag becomes nothing, or auto when read from JSON.
 */
#include "store/language.h"

#include <string>

namespace kelmor::language {

namespace {

// Independent of the locale, unlike std::tolower; bytes outside A to Z stay as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::optional<SpokenLanguage> SpokenLanguage::from_tag(std::string_view text) {
    for (uint8_t i = 0; i < kTags.size(); ++i)
        if (equal_ignoring_ascii_case(kTags[i], text)) return SpokenLanguage(i);
    return std::nullopt;
}

// A tag without a hyphen would come back whole, as find then gives npos.
std::string_view SpokenLanguage::code() const {
    const std::string_view t = tag();
    return t.substr(0, t.find('-'));
}

DictationLanguage DictationLanguage::from_json(const json::Json& value) {
    if (!value.is_string()) return {};
    if (auto spoken = SpokenLanguage::from_tag(value.get_ref<const std::string&>())) return DictationLanguage(*spoken);
    return {};
}

}  // namespace kelmor::language
