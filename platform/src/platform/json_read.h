// json_read.h — reading JSON that comes from outside (the page, the update
// server) with its nesting bounded.
// Guarantees: no value read nests deeper than kMaxJsonDepth; a deeper text is
// refused at its first level too many, before anything deeper is built.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string_view>

namespace kelmor::platform {

// Far beyond any real message, and shallow enough that copying or destroying
// a value never runs out of stack.
inline constexpr int kMaxJsonDepth = 512;

enum class ParseFailure { malformed, too_deep };

inline tl::expected<nlohmann::json, ParseFailure> parse_bounded(std::string_view text) {
    struct TooDeep {};
    const auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) throw TooDeep{};
        return true;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false);
        if (value.is_discarded()) return tl::unexpected(ParseFailure::malformed);
        return value;
    } catch (const TooDeep&) {
        return tl::unexpected(ParseFailure::too_deep);
    }
}

}  // namespace kelmor::platform
