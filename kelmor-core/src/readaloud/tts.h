// readaloud/tts.h — Tts, the text-to-speech client of read-aloud, the audio
// it yields (Voiced), and the limit of one part of a text (PartLimit).
// Guarantees: Tts holds nothing but its clone of the shared HTTP client, so
// one Tts serves every reading and every voice list at once; Voiced audio
// is mono, at the rate the provider gave, never resampled.
// Not here: the voice lists themselves (voices.h), cutting a text into
// parts (speech_parts.h).
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "readaloud/provider_id.h"
#include "readaloud/voices.h"
#include "store/secrets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelmor::tts {

using providers::ProviderError;

// The most one part may hold: characters (Unicode scalar values) and,
// when given, bytes of its UTF-8 form. Both bounds are inclusive.
struct PartLimit {
    size_t chars = 0;
    std::optional<size_t> bytes;

    bool fits(std::string_view part) const;
};

// The audio of one part of a text.
struct Voiced {
    std::vector<float> samples;  // mono, nominally -1 … 1
    uint32_t rate = 0;           // samples per second

    // Signed 16-bit little-endian samples, each divided by 32767 (so -32768
    // comes out slightly below -1); an odd last byte is dropped.
    static Voiced from_pcm16(std::span<const uint8_t> bytes, uint32_t rate);
    // A whole WAV file, decoded as it is. A file without audio is NoAnswer;
    // anything else the decoder refuses is BadAnswer with its text.
    static Result<Voiced, ProviderError> from_wav(std::vector<uint8_t> bytes);

    bool operator==(const Voiced&) const = default;
};

class Tts {
public:
    explicit Tts(providers::Http http) : http_(std::move(http)) {}

    const providers::Http& http() const { return http_; }

    // The voices to choose from: fixed lists for OpenAI and Gemini (the key
    // is not used), the provider's own list for the others. No retries.
    Result<std::vector<VoiceOption>, ProviderError> voices(TtsProviderId provider, const secrets::ApiKey& key,
                                                           const runtime::CancelToken& cancel = runtime::CancelToken()) const;

private:
    providers::Http http_;
};

}  // namespace kelmor::tts
