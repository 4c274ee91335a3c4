// Strict JSON reading of arbitrary bytes: never crashes, accepts no text with
// a raw NUL, and whatever parses writes back out and parses again to the same
// value.
#include "base/json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kelmor::json::parse_strict(text);
    if (!parsed) return 0;
    if (text.find('\0') != std::string_view::npos) std::abort();
    const std::string out = kelmor::json::dump_compact(parsed->value);
    auto again = kelmor::json::parse_strict(out);
    if (!again || again->value != parsed->value) std::abort();
    (void)kelmor::json::dump_pretty(parsed->value);
    return 0;
}
