// net/answer.h — reading provider answers as records: listed members
// only, each of one JSON type, none given twice, nulls only where a member
// allows them. Every refusal is ProviderError::BadAnswer naming the record
// ("struct RawAnswer") and the member.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "net/error.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::providers::answer {

// Whether a member may hold null (read as absent).
enum class Null { absent, refused };

class Record {
public:
    // The document's top value as the record `name` with these members.
    static Result<Record, ProviderError> root(const json::Parsed& doc, std::string_view name,
                                              std::initializer_list<std::string_view> members);

    // Absent (or an allowed null) gives nothing.
    Result<std::optional<std::string>, ProviderError> string(std::string_view member, Null null) const;
    Result<std::optional<double>, ProviderError> number(std::string_view member, Null null) const;
    Result<std::optional<bool>, ProviderError> boolean(std::string_view member, Null null) const;
    // Any JSON value, kept whole; absent (or an allowed null) gives null.
    Result<const json::Json*, ProviderError> any(std::string_view member, Null null) const {
        return this->member(member, null);
    }
    // A whole number from 0 to 2^64-1 written without fraction or exponent.
    Result<std::optional<uint64_t>, ProviderError> unsigned_integer(std::string_view member, Null null) const;
    // An array of strings; a null or other value inside it is refused.
    Result<std::optional<std::vector<std::string>>, ProviderError> strings(std::string_view member, Null null) const;
    Result<std::optional<Record>, ProviderError> record(std::string_view member, Null null, std::string_view name,
                                                        std::initializer_list<std::string_view> members) const;
    // An array of records; absent (or an allowed null) gives nothing.
    Result<std::optional<std::vector<Record>>, ProviderError> records(
        std::string_view member, Null null, std::string_view name,
        std::initializer_list<std::string_view> members) const;

    // A member that must be there.
    static ProviderError missing(std::string_view member, std::string_view record);

    const std::string& name() const { return name_; }

private:
    Record(const json::Parsed* doc, const json::Json* value, std::string pointer, std::string name)
        : doc_(doc), value_(value), pointer_(std::move(pointer)), name_(std::move(name)) {}
    static Result<Record, ProviderError> open(const json::Parsed* doc, const json::Json* value, std::string pointer,
                                              std::string_view name, std::initializer_list<std::string_view> members);
    // The member's value, nothing when absent or an allowed null.
    Result<const json::Json*, ProviderError> member(std::string_view member, Null null) const;
    ProviderError wrong_type(std::string_view member, const json::Json& value, std::string_view expected) const;

    const json::Parsed* doc_;
    const json::Json* value_;
    std::string pointer_;
    std::string name_;
};

// The "id" of every entry of a model list {"data": [{"id": …}, …]}; both
// members required (records "struct ModelList" and "struct ModelEntry").
Result<std::vector<std::string>, ProviderError> model_ids(const json::Parsed& doc);

}  // namespace kelmor::providers::answer
