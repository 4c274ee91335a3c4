// A provider's error body is outside input: mapping it never crashes, the key
// never survives in the message, and the message stays within 300 characters.
#include "base/text.h"
#include "net/http.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body = kelmor::text::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    constexpr std::string_view key = "sk-FUZZ";
    for (uint16_t status : {400, 401, 403, 429, 503}) {
        const auto error = kelmor::providers::http::status_error(status, body, key);
        const std::string message = error.message();
        if (message.find(key) != std::string::npos) std::abort();
    }
    const std::string m = kelmor::providers::http::provider_message(body, key);
    if (kelmor::text::count_code_points(m) > 300 || m.find(key) != std::string::npos) std::abort();
    return 0;
}
