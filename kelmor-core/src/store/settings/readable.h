// store/settings/readable.h — lenient reading of the settings sections: every JSON
// value becomes a usable value, so an outdated or hand-edited section never
// makes the settings invalid.
// Guarantees: nothing here fails. Malformed JSON text is refused earlier, by
// the strict parse of the whole settings file.
#pragma once

#include "base/json.h"
#include "dictation/vocab_term.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::settings {

using StringMap = std::map<std::string, std::string, std::less<>>;

// A section type T reads a JSON object with T::read_members, which judges each
// member it knows on its own: a value its reader refuses leaves that member at
// its default, and members it does not know are ignored. A section that is
// not an object is T's default.
template <typename T>
T readable_section(const json::Json& value) {
    if (!value.is_object()) return T{};
    return T::read_members(value);
}

// A JSON boolean gives its value; anything else false.
bool readable_bool(const json::Json& value);
// The string members of an object, unchanged; anything else an empty map.
StringMap readable_strings(const json::Json& value);
// The readable terms of an array, in order; anything else an empty list.
std::vector<vocabulary::VocabTerm> readable_terms(const json::Json& value);

// The member's value, or null when the object lacks it.
const json::Json& member_or_null(const json::Json& object, const char* name);

// The map's value under key when it is not empty, otherwise the fallback.
std::string non_empty_or(const StringMap& map, std::string_view key, std::string_view fallback);

// A string map written as a JSON object in ascending byte order of its keys.
json::OrderedJson write_strings(const StringMap& map);

}  // namespace kelmor::settings
