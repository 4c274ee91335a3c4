// The settings file reader on arbitrary bytes: never crashes, accepts no text
// with a raw NUL, and every record it accepts writes out (file and page forms)
// and reads back to the same record.
#include "store/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kelmor::settings::Settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = Settings::from_text(text);
    if (!settings) return 0;
    if (text.find('\0') != std::string_view::npos) std::abort();
    for (const std::string& out : {settings->to_pretty_text(), settings->to_compact_text()}) {
        auto again = Settings::from_text(out);
        if (!again || *again != *settings) std::abort();
    }
    return 0;
}
