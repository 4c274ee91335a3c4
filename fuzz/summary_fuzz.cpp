// A model's summary answer on arbitrary bytes: the parser never crashes, the
// summary text is trimmed and holds no heading marker, and every entry is one
// trimmed line that is neither blank nor a lone hyphen; the word count takes
// any text.
#include "ai/summary.h"
#include "base/text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool trimmed(std::string_view s) { return kelmor::text::trim(s) == s; }

void check_entries(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        if (e.empty() || e == "-" || !trimmed(e)) std::abort();
        if (e.find('\n') != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelmor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const summary::Summary parsed = summary::parse(text);
    if (!trimmed(parsed.summary) || parsed.summary.find("###") != std::string::npos) std::abort();
    check_entries(parsed.points);
    check_entries(parsed.todos);
    (void)summary::is_long_enough(text);
    return 0;
}
