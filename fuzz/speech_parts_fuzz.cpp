// A text to read aloud is outside input (typed, pasted or from a file):
// cutting it into parts never crashes and keeps its promises, whatever the
// bytes and the limit. The first two bytes choose the limit.
#include "base/text.h"
#include "readaloud/speech_parts.h"
#include "readaloud/tts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The bytes of every character that is not white space, in order.
std::string visible(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const auto c = kelmor::text::next_code_point(s, i);
        if (!c || !kelmor::text::is_white_space(*c)) out.append(s.substr(start, i - start));
    }
    return out;
}

bool starts_or_ends_with_white_space(std::string_view s) {
    size_t i = 0;
    const auto first = kelmor::text::next_code_point(s, i);
    if (first && kelmor::text::is_white_space(*first)) return true;
    return kelmor::text::trim_end(s).size() != s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const kelmor::tts::PartLimit limit{
        static_cast<size_t>(data[0] % 64),
        data[1] < 128 ? std::nullopt : std::optional<size_t>(data[1] % 96),
    };
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto parts = kelmor::speech_parts::split_to_fit(text,
                                                          [&limit](std::string_view part) { return limit.fits(part); });
    std::string seen;
    for (const std::string& part : parts) {
        if (part.empty() || starts_or_ends_with_white_space(part)) std::abort();
        if (!limit.fits(part) && kelmor::text::count_code_points(part) != 1) std::abort();
        seen += visible(part);
    }
    if (seen != visible(text)) std::abort();
    return 0;
}
