// base/json_depth.h — how deep JSON from outside may nest, and the lenient
// reader that keeps to it (the strict reader in json.h keeps to it too).
// Guarantees: no value read from a text nests deeper than kMaxDepth; a deeper
// text is refused at its first level too many, before anything deeper is built.
#pragma once

#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor::json {

// Far beyond any real document, and shallow enough that copying, comparing
// or destroying a value never runs out of stack.
inline constexpr int kMaxDepth = 512;

// The reader's message for a text that nests deeper.
std::string too_deep_text();

// Parses as nlohmann does (a member given twice keeps its last value):
// nothing when the text is no JSON or nests deeper than kMaxDepth.
std::optional<Json> parse_lenient(std::string_view text);

}  // namespace kelmor::json
