// Markdown into plain text: any bytes convert without a crash, and valid
// UTF-8 comes out valid and already tidy.
#include "base/text.h"
#include "readaloud/plain_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string out = kelmor::text_file::from_markdown(input);
    if (!kelmor::text::is_valid_utf8(input)) return 0;
    if (!kelmor::text::is_valid_utf8(out) || kelmor::text_file::tidy(out) != out) std::abort();
    return 0;
}
