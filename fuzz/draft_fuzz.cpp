// The draft as the page sends it: any bytes are an error or a draft, never a
// crash, and a draft read once writes back out and reads again to itself.
#include "store/draft.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kelmor::json::parse_strict(text);
    if (!parsed) return 0;
    auto draft = kelmor::draft::read_draft(*parsed);
    if (!draft) return 0;
    auto again = kelmor::json::parse_strict(kelmor::json::dump_compact(kelmor::draft::to_json(*draft)));
    if (!again) std::abort();
    auto back = kelmor::draft::read_draft(*again);
    if (!back || *back != *draft) std::abort();
    return 0;
}
