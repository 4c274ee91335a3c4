/*
 * Reads typed members out of one record inside a parsed JSON document. Opening a record finds its
 * value, checks its shape and refuses repeated members; the typed readers then look a member up
 * and check its type. A record borrows the document and the characters of its member names, so
 * both must outlive it, while its pointer and its own name are copied.
 */
#include "base/record.h"

#include "base/text.h"

namespace kelmor::record {

Result<Record, json::JsonError> Record::open(const json::Parsed& doc, std::string_view pointer, std::string_view name,
                                             std::initializer_list<std::string_view> members, ArrayForm array_form) {
    // A caller's pointer that is malformed or leads nowhere is an error, not a throw.
    const json::Json* found = nullptr;
    try {
        const json::Json::json_pointer where{std::string(pointer)};
        // An empty pointer selects the whole document.
        if (doc.value.contains(where)) found = &doc.value.at(where);
    } catch (const json::Json::exception&) {
    }
    if (!found)
        return unexpected(json::JsonError("no value at " + text::debug_quote(pointer) + " for " + std::string(name)));
    const json::Json& value = *found;
    // The array form has no names, so its length must match the list exactly; this also keeps the
    // indexing in member() within bounds.
    if (value.is_array() && array_form == ArrayForm::accepted) {
        if (value.size() != members.size())
            return unexpected(json::JsonError("invalid length " + std::to_string(value.size()) + ", expected " +
                                              std::string(name) + " with " + std::to_string(members.size()) +
                                              " elements"));
    } else if (!value.is_object()) {
        return unexpected(json::JsonError("invalid type: " + std::string(json::type_name(value)) + ", expected " +
                                          std::string(name)));
    } else {
        KELMOR_TRY(json::refuse_duplicates(doc, pointer, members, name));
    }
    return Record(&doc, &value, std::string(pointer), std::string(name), std::vector<std::string_view>(members));
}

// With members {"id", "text"}, "text" is element 1 of the array form. Ask only for names listed in
// open(): others are not found in an array, and in an object they were not checked for duplicates.
Result<const json::Json*, json::JsonError> Record::member(std::string_view member) const {
    if (value_->is_array()) {
        size_t i = 0;
        for (std::string_view m : members_) {
            if (m == member) return &(*value_)[i];
            ++i;
        }
    } else if (auto it = value_->find(std::string(member)); it != value_->end()) {
        return &*it;
    }
    return unexpected(json::JsonError("missing member \"" + std::string(member) + "\" in " + name_));
}

json::JsonError Record::wrong_type(std::string_view member, const json::Json& value, std::string_view expected) const {
    return json::JsonError("invalid type: " + std::string(json::type_name(value)) + ", expected " +
                           std::string(expected) + " for member \"" + std::string(member) + "\" in " + name_);
}

Result<std::string, json::JsonError> Record::string(std::string_view name) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name));
    if (!v->is_string()) return unexpected(wrong_type(name, *v, "a string"));
    return v->get<std::string>();
}

Result<uint64_t, json::JsonError> Record::u64(std::string_view name) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name));
    // The parser stores negative integers as signed and the rest as unsigned, and
    // is_number_integer() holds for both. So -5 is refused here with its value shown, while 3.0,
    // or an integer too large for 64 bits, is a floating-point number and gets the type error
    // below.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return unexpected(json::JsonError("invalid value: " + v->dump() +
                                          ", expected an unsigned integer for member \"" + std::string(name) +
                                          "\" in " + name_));
    if (!v->is_number_unsigned()) return unexpected(wrong_type(name, *v, "an unsigned integer"));
    return v->get<uint64_t>();
}

Result<const json::Json*, json::JsonError> Record::array(std::string_view name) const {
    KELMOR_ASSIGN_OR_RETURN(const json::Json* v, member(name));
    if (!v->is_array()) return unexpected(wrong_type(name, *v, "an array"));
    return v;
}

}  // namespace kelmor::record
