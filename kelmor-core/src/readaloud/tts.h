// readaloud/tts.h — Tts, the text-to-speech client of read-aloud, the audio
// it yields (Voiced), and the limit of one part of a text (PartLimit).
// Guarantees: Tts holds nothing but its clone of the shared HTTP client, so
// one Tts serves every reading and every voice list at once; Voiced audio
// is mono, at the rate the provider gave, never resampled.
// Not here: the voice lists themselves (voices.h), cutting a text into
// parts (speech_parts.h), the providers' requests (synthesis.h, realtime.h),
// retries and playback (reader.h).
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "readaloud/provider_id.h"
#include "readaloud/voices.h"
#include "store/secrets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The sample rates real audio has. Audio at any other rate is not usable:
// 128 kB of PCM named 100 Hz would play for eight minutes.
inline constexpr uint32_t kLowestRate = 8000;
inline constexpr uint32_t kHighestRate = 192000;

// BadAnswer unless the rate is one of real audio.
Result<void, ProviderError> check_rate(uint32_t rate);

// The audio of one part of a text.
struct Voiced {
    std::vector<float> samples;  // mono, nominally -1 … 1
    uint32_t rate = 0;           // samples per second

    // Signed 16-bit little-endian samples, each divided by 32767 (so -32768
    // comes out slightly below -1); an odd last byte is dropped.
    static Voiced from_pcm16(std::span<const uint8_t> bytes, uint32_t rate);
    // A whole WAV file, decoded as it is. A file without audio is NoAnswer;
    // anything else the decoder refuses is BadAnswer with its text, and so
    // is a rate that check_rate refuses.
    static Result<Voiced, ProviderError> from_wav(std::vector<uint8_t> bytes);

    bool operator==(const Voiced&) const = default;
};

// The continuity of one reading for ElevenLabs: the request ids it gave back
// for the parts so far, oldest first. It only grows, and only after a part
// succeeded; the last three are sent with the next part.
struct Stitching {
    std::vector<std::string> request_ids;
    bool operator==(const Stitching&) const = default;
};

// The waits of the real-time (WebSocket) synthesis; tests shorten them.
struct RealtimeTimings {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};  // the whole connect and upgrade
    std::chrono::milliseconds message{std::chrono::seconds(30)};  // each wait, restarted by any frame
    std::chrono::milliseconds send{std::chrono::seconds(30)};     // each message sent
};

inline constexpr std::chrono::milliseconds kSynthesisTimeout = std::chrono::seconds(120);

class Tts {
public:
    explicit Tts(providers::Http http, RealtimeTimings realtime = {}) : http_(std::move(http)), realtime_(realtime) {}

    const providers::Http& http() const { return http_; }

    // One part of a text as audio with the provider's voice and speed. The
    // stitching changes only after a successful ElevenLabs part; audio
    // without a sample is NoAnswer. A cancelled token abandons the request.
    Result<Voiced, ProviderError> synthesize(TtsProviderId provider, std::string_view text, std::string_view voice,
                                             float speed, const secrets::ApiKey& key, Stitching& stitching,
                                             const runtime::CancelToken& cancel = runtime::CancelToken()) const;

    // The voice to read with: the given one, except that an empty Mistral
    // voice is chosen for the text (mistral::voice_for).
    Result<std::string, ProviderError> resolve_voice(TtsProviderId provider, std::string_view voice,
                                                     const secrets::ApiKey& key, std::string_view text,
                                                     const runtime::CancelToken& cancel = runtime::CancelToken()) const;

    // The voices to choose from: fixed lists for OpenAI and Gemini (the key
    // is not used), the provider's own list for the others. No retries.
    Result<std::vector<VoiceOption>, ProviderError> voices(
        TtsProviderId provider, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel = runtime::CancelToken()) const;

private:
    providers::Http http_;
    RealtimeTimings realtime_;
};

}  // namespace kelmor::tts
