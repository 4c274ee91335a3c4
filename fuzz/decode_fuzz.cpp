// Audio-file decoding of arbitrary bytes: never crashes or leaks, and
// whatever decodes is a mono recording with a rate.
#include "audio/decode.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the extension hint.
    static constexpr std::string_view kHints[] = {"wav",  "mp3", "ogg", "flac", "m4a",  "webm", "aac",
                                                  "aiff", "caf", "mp4", "opus", "m3u8", "",     "txt"};
    if (size == 0) return 0;
    const std::string_view hint = kHints[data[0] % std::size(kHints)];
    auto rec = kelmor::audio::decode_bytes(std::vector<uint8_t>(data + 1, data + size), hint);
    if (rec && (rec->samples.empty() || rec->rate == 0)) std::abort();
    return 0;
}
