/*
 * Reads JSON text into a value plus a list of repeated members, and turns values back into text.
 * On the reading side a parser callback keeps a stack of frames that mirrors the open objects and
 * arrays; it supplies both the depth limit and the JSON pointer recorded with each duplicate. On
 * the writing side the compact and pretty forms share one loop with its own stack, which hands
 * scalars to the string and number formatters. The small lookups at the end return pointers into
 * the value they are given, so they copy nothing.
 */
#include "base/json.h"

#include "base/json_depth.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace kelmor::json {

namespace {

// Thrown from a parser callback to stop at the first level past kMaxDepth,
// before anything deeper is built.
struct TooDeep {};

// Each open object or array keeps only its own step of the pointer: whole
// pointers per level would cost the square of the nesting depth.
struct Frame {
    bool object;
    std::string token;  // "/name" or "/index" within the parent; "" for the root
    // Names met so far in this object; a failed insert is what reveals a repeat. Stays empty for
    // an array.
    std::set<std::string, std::less<>> seen;
    // The latest key, kept because an object or array that opens as its value needs it for its own
    // token.
    std::string pending_key;
    // Place of the next element when this frame is an array.
    size_t index = 0;
};

// Must run before the new frame is pushed, since it reads the parent from the top of the stack. A
// child of member "a/b" gets "/a~1b"; the third element of an array gets "/2". Taking an index
// also advances it, so call it once per opened container.
std::string child_token(std::vector<Frame>& stack) {
    std::string token;
    if (stack.empty()) return token;
    Frame& parent = stack.back();
    // Built piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "/" + text.
    token.push_back('/');
    token.append(parent.object ? pointer_token(parent.pending_key) : std::to_string(parent.index++));
    return token;
}

// Joins the steps from the root down: "", "/items" and "/2" give "/items/2". The cost is paid only
// when a duplicate is found.
std::string pointer_of(const std::vector<Frame>& stack) {
    std::string out;
    for (const Frame& f : stack) out += f.token;
    return out;
}

void escape_into(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // pass the test for control characters, breaking UTF-8 text.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out.append(buf);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <typename J>
void write_scalar(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); break;
        case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.template get<int64_t>())); break;
        case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.template get<uint64_t>())); break;
        case nlohmann::json::value_t::number_float: out.append(format_double(v.template get<double>())); break;
        case nlohmann::json::value_t::string: escape_into(out, v.template get_ref<const std::string&>()); break;
        default:  // null, discarded, binary
            out.append("null");
            break;
    }
}

// Without recursion, so no depth of nesting can exhaust the stack: the open
// arrays and objects are kept on a stack of our own.
template <typename J>
void write_value(std::string& out, const J& root, int indent) {
    struct Open {
        const J* value;
        typename J::const_iterator next;
    };
    std::vector<Open> open;
    // A negative indent means compact output: no line breaks or padding. Otherwise depth 2 with
    // indent 2 gives a line feed and four spaces.
    const auto newline = [&](size_t d) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(indent) * d, ' ');
    };
    // Writes a scalar or an empty container at once and pushes only non-empty containers, so in
    // pretty form an empty one stays "[]" or "{}" on one line. The pushed pointer refers into
    // root, which must stay unchanged during the loop.
    const auto begin = [&](const J& v) {
        if (!v.is_array() && !v.is_object()) {
            write_scalar(out, v);
        } else if (v.empty()) {
            out.append(v.is_array() ? "[]" : "{}");
        } else {
            out.push_back(v.is_array() ? '[' : '{');
            open.push_back(Open{&v, v.begin()});
        }
    };
    begin(root);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.value->end()) {
            const bool array = top.value->is_array();
            open.pop_back();
            // The size after the pop is the depth of the closed container itself, so its bracket
            // lines up with the line that opened it.
            newline(open.size());
            out.push_back(array ? ']' : '}');
            continue;
        }
        if (top.next != top.value->begin()) out.push_back(',');
        newline(open.size());
        // Step past the element before writing it: if it is a container, the loop returns here
        // only after that one is closed, and must then go on with the next.
        const auto it = top.next++;
        if (top.value->is_object()) {
            escape_into(out, it.key());
            out.append(indent < 0 ? ":" : ": ");
        }
        begin(*it);  // may grow `open`: `top` is not used after this
    }
}

template <typename J>
std::string dump(const J& v, int indent) {
    std::string out;
    write_value(out, v, indent);
    return out;
}

template <typename J>
std::string_view type_name_of(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a floating-point number";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

// Keeps a whole number recognisable as floating-point: "3" becomes "3.0", while "0.5" and "1e+20"
// stay. The letters n and a in the set leave "inf" and "nan" without the suffix.
std::string shortest(const char* first, const char* last) {
    std::string s(first, last);
    if (s.find_first_of(".eEna") == std::string::npos) s.append(".0");
    return s;
}

}  // namespace

bool Parsed::duplicated(std::string_view object_pointer, std::string_view member) const {
    for (const auto& d : duplicates)
        if (d.object == object_pointer && d.member == member) return true;
    return false;
}

// One pass over the original characters, so an escape just written is never escaped again: "~/"
// becomes "~0~1".
std::string pointer_token(std::string_view member) {
    std::string out;
    out.reserve(member.size());
    for (char c : member) {
        if (c == '~') out.append("~0");
        else if (c == '/') out.append("~1");
        else out.push_back(c);
    }
    return out;
}

Result<Parsed, JsonError> parse_strict(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return unexpected(JsonError("invalid JSON: the text begins with a byte-order mark"));
    // The parser takes a raw NUL for the end of the text and would drop
    // whatever follows it; NUL is never legal in JSON text.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        return unexpected(JsonError("invalid JSON: a NUL byte at byte " + std::to_string(nul + 1)));
    Parsed parsed;
    std::vector<Frame> stack;
    auto callback = [&](int, Json::parse_event_t event, Json& value) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                // The stack holds the containers already open, so 512 levels are accepted and the
                // start of the 513th throws.
                if (stack.size() >= static_cast<size_t>(kMaxDepth)) throw TooDeep{};
                std::string token = child_token(stack);
                stack.push_back(Frame{event == Json::parse_event_t::object_start, std::move(token), {}, {}, 0});
                break;
            }
            case Json::parse_event_t::key: {
                Frame& top = stack.back();
                const auto& key = value.get_ref<const std::string&>();
                // The stack still ends with the object that holds the key, so its pointer names
                // that object. A member given three times is recorded twice.
                if (!top.seen.insert(key).second) parsed.duplicates.push_back({pointer_of(stack), key});
                top.pending_key = key;
                break;
            }
            case Json::parse_event_t::value:
                // Scalars advance the array index here, nested containers in child_token; each
                // element must count exactly once. In [7, {"x": 1}] the 7 moves the index to 1 and
                // the object gets "/1".
                if (!stack.empty() && !stack.back().object) ++stack.back().index;
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end: stack.pop_back(); break;
        }
        // True tells the parser to keep the value; false would discard it from the result.
        return true;
    };
    try {
        parsed.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                   /*ignore_comments=*/false);
    } catch (const TooDeep&) {
        return unexpected(JsonError(too_deep_text()));
    } catch (const nlohmann::json::exception& e) {
        // Drops the library's bracketed exception name and number, leaving the description with
        // its position.
        std::string_view what = e.what();
        if (auto at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
        return unexpected(JsonError("invalid JSON: " + std::string(what)));
    }
    return parsed;
}

// Members are tested in the order of the list, so that order, not the order in the text, decides
// which duplicate is reported.
Result<void, JsonError> refuse_duplicates(const Parsed& parsed, std::string_view object_pointer,
                                          std::initializer_list<std::string_view> members, std::string_view record) {
    for (auto m : members)
        if (parsed.duplicated(object_pointer, m))
            return unexpected(JsonError("duplicate member \"" + std::string(m) + "\" in " + std::string(record)));
    return {};
}

// Goes through the shortest decimal text of the float instead of widening it: 0.1f widened prints
// as 0.10000000149011612, but by way of "0.1" it becomes the double that prints as 0.1. Infinities
// and NaN have no such text form to keep and are just widened.
double float_value(float f) {
    if (!std::isfinite(f)) return static_cast<double>(f);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

std::string format_float(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return shortest(buf, r.ptr);
}

std::string format_double(double d) {
    if (!std::isfinite(d)) return "null";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return shortest(buf, r.ptr);
}

// An indent of -1 selects the compact form, here and in the overload below.
std::string dump_compact(const OrderedJson& v) { return dump(v, -1); }
std::string dump_compact(const Json& v) { return dump(v, -1); }
std::string dump_pretty(const OrderedJson& v) { return dump(v, 2); }
std::string dump_pretty(const Json& v) { return dump(v, 2); }

std::string_view type_name(const Json& v) { return type_name_of(v); }
std::string_view type_name(const OrderedJson& v) { return type_name_of(v); }

// The result points into object and is valid only while that value lives and the member is not
// removed.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace kelmor::json
