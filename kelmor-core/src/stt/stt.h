// stt/stt.h — Stt, the one entry point from a WAV recording to text:
// dispatch by provider, speaker turns where a provider offers them, and the
// retry waits the dictation pipeline uses.
// Guarantees: no retry, no wait and no fallback here; every provider error
// comes back unchanged; a request borrows its audio and terms.
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/language.h"
#include "store/secrets.h"
#include "stt/keys.h"
#include "stt/provider_id.h"
#include "stt/speakers.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::providers {

// What one transcription request is given.
struct SttRequest {
    // One recording part as a WAV file: 16-bit PCM, mono, 16000 Hz; the
    // bytes of head (a part's own header, often none) followed by audio.
    std::span<const uint8_t> audio;
    // Already made usable for the provider (DictationSettings::model).
    std::string_view model;
    // The language to assume when nothing else tells.
    language::SpokenLanguage fallback;
    // Vocabulary hints, possibly none.
    std::span<const std::string> terms;
    // The user's dictation language; nothing for "auto".
    std::optional<language::SpokenLanguage> language;
    // Bytes of the file before audio (a part's own header); often none.
    std::span<const uint8_t> head{};
    // Keeps audio alive, so that a request body may point at it instead of
    // copying it; without one, bodies copy the audio.
    std::shared_ptr<const void> owner{};
    // audio is held 16-bit PCM whose -32768 values are sent as -32767, as
    // decoding and encoding them again would make them.
    bool min_as_next = false;

    size_t wav_size() const { return head.size() + audio.size(); }
    http::Borrowed wav() const {
        const auto view = [](std::span<const uint8_t> b) {
            return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        };
        return {view(head), view(audio), owner, min_as_next};
    }
};

// Whether a request asks for speaker separation (Mistral, ElevenLabs).
enum class Diarize { off, on };

using Waits = std::array<runtime::Clock::duration, 3>;
inline constexpr Waits kRetryWaits = {std::chrono::seconds(5), std::chrono::seconds(20), std::chrono::seconds(40)};

inline constexpr std::chrono::milliseconds kListTimeout = std::chrono::seconds(15);

class Stt {
public:
    explicit Stt(Http http, Waits waits = kRetryWaits, std::chrono::milliseconds list_timeout = kListTimeout)
        : http_(std::move(http)), waits_(waits), list_timeout_(list_timeout) {}

    const Http& http() const { return http_; }
    // The waits between attempts of one part, in order.
    const Waits& waits() const { return waits_; }

    Result<std::string, ProviderError> transcribe(SttProviderId provider, const SttRequest& request,
                                                  const secrets::ApiKey& key,
                                                  const runtime::CancelToken& cancel = runtime::CancelToken()) const;

    // Nothing, without a request, for providers that do not separate speakers.
    Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> transcribe_speakers(
        SttProviderId provider, const SttRequest& request, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel = runtime::CancelToken()) const;

    // One request for the group's model list (Google keys against Gemini);
    // never fails.
    keys::KeyStatus validate_key(secrets::KeyGroup group, const secrets::ApiKey& key,
                                 const runtime::CancelToken& cancel = runtime::CancelToken()) const;

    // The provider's speech-to-text models: OpenAI and Mistral are asked,
    // the others answer a fixed list without a request.
    Result<std::vector<std::string>, ProviderError> models(
        SttProviderId provider, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel = runtime::CancelToken()) const;

private:
    Result<std::vector<std::string>, ProviderError> model_ids(const std::string& base, const secrets::ApiKey& key,
                                                              const runtime::CancelToken& cancel) const;

    Http http_;
    Waits waits_;
    std::chrono::milliseconds list_timeout_;
};

}  // namespace kelmor::providers
