/*
 * Reads a parsed JSON document through typed getters that return a value, nothing, or a bad-answer
 * error. Control starts at root, which opens the top value; the getters look their member up
 * through one shared lookup and then check its type. Nested records are opened the same way, with
 * the path to them extended by name or index. Records point into the parsed document instead of
 * copying it, so the document must outlive them. The model list reader at the end runs this whole
 * path once.
 */
#include "net/answer.h"

namespace kelmor::providers::answer {

Result<Record, ProviderError> Record::root(const json::Parsed& doc, std::string_view name,
                                           std::initializer_list<std::string_view> members) {
    // The empty pointer names the whole document; nested records append "/name" or "/name/index"
    // to it.
    return open(&doc, &doc.value, "", name, members);
}

Result<Record, ProviderError> Record::open(const json::Parsed* doc, const json::Json* value, std::string pointer,
                                           std::string_view name, std::initializer_list<std::string_view> members) {
    // Checked before a Record exists, so each opened Record wraps an object and later member
    // lookups can rely on that.
    if (!value->is_object())
        return unexpected(ProviderError::bad_answer("invalid type: " + std::string(json::type_name(*value)) +
                                                    ", expected " + std::string(name)));
    // Repeats have to be refused here, because a later lookup by name yields a single value and
    // could not tell that there were two.
    if (auto dup = json::refuse_duplicates(*doc, pointer, members, name); !dup)
        return unexpected(ProviderError::bad_answer(dup.error().message()));
    return Record(doc, value, std::move(pointer), std::string(name));
}

ProviderError Record::missing(std::string_view member, std::string_view record) {
    return ProviderError::bad_answer("missing member \"" + std::string(member) + "\" in " + std::string(record));
}

ProviderError Record::wrong_type(std::string_view member, const json::Json& value, std::string_view expected) const {
    return ProviderError::bad_answer("invalid type: " + std::string(json::type_name(value)) + ", expected " +
                                     std::string(expected) + " for member \"" + std::string(member) + "\" in " + name_);
}

// Absence is not an error here, even with Null::refused: callers that require a member test for
// nothing and report it with missing().
Result<const json::Json*, ProviderError> Record::member(std::string_view member, Null null) const {
    const auto it = value_->find(std::string(member));
    if (it == value_->end()) return nullptr;
    if (it->is_null()) {
        if (null == Null::absent) return nullptr;
    }
    // With Null::refused a null value comes through here as an ordinary value, and the typed
    // getters then refuse it in their type check.
    return &*it;
}

Result<std::optional<std::string>, ProviderError> Record::string(std::string_view name, Null null) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    if (!v->is_string()) return unexpected(wrong_type(name, *v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<double>, ProviderError> Record::number(std::string_view name, Null null) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    // Whole numbers pass as well, so 3 is read as 3.0; integers beyond 2^53 may be rounded.
    if (!v->is_number()) return unexpected(wrong_type(name, *v, "a number"));
    return v->get<double>();
}

Result<std::optional<bool>, ProviderError> Record::boolean(std::string_view name, Null null) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return unexpected(wrong_type(name, *v, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<uint64_t>, ProviderError> Record::unsigned_integer(std::string_view name, Null null) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    // Both -1 and 2.0 are refused here, the first for its sign and the second for its fraction.
    if (!v->is_number_unsigned()) return unexpected(wrong_type(name, *v, "an unsigned integer"));
    return v->get<uint64_t>();
}

Result<std::optional<std::vector<std::string>>, ProviderError> Record::strings(std::string_view name, Null null) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    if (!v->is_array()) return unexpected(wrong_type(name, *v, "an array"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const json::Json& item : *v) {
        // One bad item fails the whole member, and the error gives the type of that item, not of
        // the array.
        if (!item.is_string()) return unexpected(wrong_type(name, item, "an array of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<Record>, ProviderError> Record::record(std::string_view name, Null null, std::string_view record,
                                                            std::initializer_list<std::string_view> members) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    // The child gets the document pointer and its own path, so it does not depend on this Record
    // staying alive.
    KELMOR_ASSIGN_OR_RETURN(Record r, open(doc_, v, pointer_ + "/" + json::pointer_token(name), record, members));
    return r;
}

Result<std::optional<std::vector<Record>>, ProviderError> Record::records(
    std::string_view name, Null null, std::string_view record, std::initializer_list<std::string_view> members) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name, null));
    if (!v) return std::nullopt;
    if (!v->is_array()) return unexpected(wrong_type(name, *v, "an array"));
    std::vector<Record> out;
    out.reserve(v->size());
    // Entry 2 of "data" in the top record gets the path "/data/2", which lets its duplicate check
    // address that entry alone.
    const std::string base = pointer_ + "/" + json::pointer_token(name) + "/";
    for (size_t i = 0; i < v->size(); ++i) {
        KELMOR_ASSIGN_OR_RETURN(Record r, open(doc_, &(*v)[i], base + std::to_string(i), record, members));
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<std::string>, ProviderError> model_ids(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const Record list, Record::root(doc, "struct ModelList", {"data"}));
    KELMOR_ASSIGN_OR_RETURN(auto entries, list.records("data", Null::refused, "struct ModelEntry", {"id"}));
    // Reached only when "data" is absent, since a null has already failed the array check. An
    // empty array passes and gives an empty list.
    if (!entries) return unexpected(Record::missing("data", "struct ModelList"));
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const Record& e : *entries) {
        KELMOR_ASSIGN_OR_RETURN(auto id, e.string("id", Null::refused));
        if (!id) return unexpected(Record::missing("id", "struct ModelEntry"));
        // Ids keep the order of the answer, and repeated or empty ones stay in.
        ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace kelmor::providers::answer
