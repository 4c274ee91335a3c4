/*
 * Parses JSON without reporting why a text was refused, and words the message for excessive
 * nesting. A callback stops the parser by throwing, and the throw ends here as an empty result.
 */
#include "base/json_depth.h"

namespace kelmor::json {

namespace {

struct NestedTooDeep {};

}  // namespace

std::string too_deep_text() {
    return "invalid JSON: arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::optional<Json> parse_lenient(std::string_view text) {
    const auto bounded = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The depth given at an opening counts the containers around it, 0 for the root, so the
        // 513th level throws. Switching off the library's exceptions does not stop this one.
        if (opens && depth >= kMaxDepth) throw NestedTooDeep{};
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const NestedTooDeep&) {
        return std::nullopt;
    }
}

}  // namespace kelmor::json
