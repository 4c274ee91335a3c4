// base/record.h — strict reading of the records kept in the local data files
// (history, draft): an object or the array form, required members of one
// JSON type each, a listed member given twice refused, others ignored.
// Every refusal is a json::JsonError naming the member and the record.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::record {

// Whether a record may also be written as an array of its members in order.
enum class ArrayForm : bool { refused, accepted };

class Record {
public:
    // The value at pointer in the document as the record `name`, whose
    // members are listed (in declaration order).
    static Result<Record, json::JsonError> open(const json::Parsed& doc, std::string_view pointer,
                                                std::string_view name, std::initializer_list<std::string_view> members,
                                                ArrayForm array_form = ArrayForm::refused);

    Result<std::string, json::JsonError> string(std::string_view member) const;
    Result<uint64_t, json::JsonError> u64(std::string_view member) const;
    // An array member: each element is its own record at its own pointer.
    Result<const json::Json*, json::JsonError> array(std::string_view member) const;

    const std::string& pointer() const { return pointer_; }
    const json::Parsed& doc() const { return *doc_; }

private:
    Record(const json::Parsed* doc, const json::Json* value, std::string pointer, std::string name,
           std::vector<std::string_view> members)
        : doc_(doc),
          value_(value),
          pointer_(std::move(pointer)),
          name_(std::move(name)),
          members_(std::move(members)) {}
    // The member's value: from the object by name, or from the array form by
    // its place in the declaration.
    Result<const json::Json*, json::JsonError> member(std::string_view member) const;
    json::JsonError wrong_type(std::string_view member, const json::Json& value, std::string_view expected) const;

    const json::Parsed* doc_;
    const json::Json* value_;
    std::string pointer_;
    std::string name_;
    std::vector<std::string_view> members_;
};

}  // namespace kelmor::record
