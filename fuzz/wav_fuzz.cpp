// WAV reading of arbitrary bytes: never crashes, and whatever decodes
// encodes and decodes again to the same samples (-32768 comes back as the
// -32767 that encoding clamps it to).
#include "audio/wav.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelmor::audio;
    const auto rec = decode_wav(std::span(data, size));
    if (!rec) return 0;
    const auto again = decode_wav(encode_wav(rec->samples, rec->rate));
    if (!again || again->rate != rec->rate || again->samples.size() != rec->samples.size()) std::abort();
    for (size_t i = 0; i < rec->samples.size(); ++i) {
        const float a = rec->samples[i], b = again->samples[i];
        if (a != b && !(a < -1.0f && b == -1.0f)) std::abort();
    }
    return 0;
}
