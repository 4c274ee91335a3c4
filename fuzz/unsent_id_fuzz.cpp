// Kept-recording ids from the page: any text either parses as three numbers
// made only of digits, "+" and "-" (so it can never name another path), or not.
#include "store/unsent.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = kelmor::unsent::parse_id(text);
    if (!id) return 0;
    if (text.find_first_not_of("0123456789+-") != std::string_view::npos) std::abort();
    const std::string plain = std::to_string(id->created_at) + "-" + std::to_string(id->ms) + "-" +
                              std::to_string(id->n);
    if (kelmor::unsent::parse_id(plain) != id) std::abort();
    return 0;
}
