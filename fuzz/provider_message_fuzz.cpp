// A provider's answer is outside input: mapping an error body never crashes,
// and neither the message of an error body nor the text of an answer that
// fails to read ever shows the key (as written or encoded) or grows past 300
// characters.
#include "base/json.h"
#include "base/text.h"
#include "net/http.h"

#include "shows_key.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kKey = "sk-FUZZ";

void check(std::string_view shown) {
    if (kelmor::text::count_code_points(shown) > 300 || kelmor::fuzzing::shows_key(shown, kKey)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string body = kelmor::text::decode_utf8_lossy(raw);
    for (uint16_t status : {400, 401, 403, 429, 503}) {
        const auto error = kelmor::providers::http::status_error(status, body, kKey);
        if (kelmor::fuzzing::shows_key(error.message(), kKey)) std::abort();
    }
    check(kelmor::providers::http::provider_message(body, kKey));
    // A 2xx answer is parsed as received, bytes and all.
    if (auto parsed = kelmor::json::parse_strict(raw); !parsed)
        check(kelmor::providers::http::unreadable_answer(parsed.error().message(), kKey).text());
    return 0;
}
