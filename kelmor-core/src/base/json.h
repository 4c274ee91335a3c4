// base/json.h — strict JSON reading and the project's JSON writers (over nlohmann).
// Reading refuses a byte-order mark, a raw NUL and trailing text and records
// every member given twice, so a record reader can refuse a duplicate of one
// of its own members while ignoring repeats of members it does not know.
// Writing: records as ordered_json in declaration order, maps and request
// bodies as json (members in ascending byte order); floats that were 32-bit
// values are stored with float_value so they print in their shortest form.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class JsonError {
public:
    explicit JsonError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }
    bool operator==(const JsonError&) const = default;

private:
    std::string text_;
};

struct Duplicate {
    std::string object;  // JSON pointer of the object holding the member
    std::string member;
    bool operator==(const Duplicate&) const = default;
};

struct Parsed {
    Json value;
    std::vector<Duplicate> duplicates;

    // Whether a member was given twice in the object at that pointer.
    bool duplicated(std::string_view object_pointer, std::string_view member) const;
};

// Parses one JSON text; a BOM, a raw NUL anywhere, trailing text and
// malformed JSON are refused with a message that says where.
Result<Parsed, JsonError> parse_strict(std::string_view text);

// For a record read from the object at pointer: the first of its members that
// was given twice, as "duplicate member \"x\" in {record}".
Result<void, JsonError> refuse_duplicates(const Parsed& parsed, std::string_view object_pointer,
                                          std::initializer_list<std::string_view> members, std::string_view record);

// The JSON pointer token for a member name ("~" and "/" escaped).
std::string pointer_token(std::string_view member);

// A 32-bit float as a JSON number that prints in the float's shortest form.
double float_value(float f);
// Shortest form of a float or double: std::to_chars, with ".0" added when
// the text has neither "." nor "e". Non-finite values have no JSON form and
// are written as null by the writers.
std::string format_float(float f);
std::string format_double(double d);

// Compact (no spaces) and pretty (two-space indentation, no final line feed)
// forms. Strings are escaped as \" \\ \b \f \n \r \t and \u00xx for other
// control characters; everything else, non-ASCII included, is written as is.
std::string dump_compact(const OrderedJson& v);
std::string dump_compact(const Json& v);
std::string dump_pretty(const OrderedJson& v);
std::string dump_pretty(const Json& v);

// Readable name of a value's JSON type, for error messages.
std::string_view type_name(const Json& v);
std::string_view type_name(const OrderedJson& v);

// The object's member of that name; null when there is none, or the value
// is no object.
const Json* member(const Json& object, std::string_view name);
// The same member when it is a text, else null.
const std::string* text_member(const Json& object, std::string_view name);

}  // namespace kelmor::json
