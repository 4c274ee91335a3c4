// A text file's bytes decoded: only UTF-16 after a byte-order mark can fail,
// whatever decodes is valid UTF-8, and valid UTF-8 is kept as it is.
#include "base/text.h"
#include "readaloud/text_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool utf16 = input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF");
    const auto out = kelmor::text_file::decode(input);
    if (!out) {
        if (!utf16) std::abort();
        return 0;
    }
    if (!kelmor::text::is_valid_utf8(*out)) std::abort();
    if (!utf16 && kelmor::text::is_valid_utf8(input) && *out != input) std::abort();
    return 0;
}
