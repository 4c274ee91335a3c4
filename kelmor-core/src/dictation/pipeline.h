// dictation/pipeline.h — turning 16 kHz samples into text with the chosen provider:
// cutting into parts the provider accepts, sending them one after another,
// retrying busy or unreachable providers, joining texts or speaker turns,
// and applying the vocabulary and the speaker formatting.
// Guarantees: parts are sent strictly in order, only one part's WAV exists
// at a time (parts of held PCM point at it and copy nothing), and a
// recording of one part is tried exactly once.
// Not here: keys, held recordings and decoding (dictation/dictation.h).
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "dictation/vocabulary.h"
#include "net/error.h"
#include "store/language.h"
#include "store/secrets.h"
#include "stt/provider_id.h"
#include "stt/speakers.h"
#include "stt/stt.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::pipeline {

using providers::ProviderError;
using Wait = std::chrono::milliseconds;

// What the pipeline needs of the speech-to-text client. SttClientOf adapts
// the real client; tests script their own.
class SttClient {
public:
    virtual ~SttClient() = default;
    // The waits between tries of one part, in order.
    virtual std::vector<Wait> waits() const = 0;
    // Sleeps one of those waits (a cancellable sleep unless overridden).
    virtual runtime::Wake sleep(Wait wait, const runtime::CancelToken& cancel) const;
    virtual Result<std::string, ProviderError> transcribe(providers::SttProviderId provider,
                                                          const providers::SttRequest& request,
                                                          const secrets::ApiKey& key,
                                                          const runtime::CancelToken& cancel) const = 0;
    // Nothing when the provider does not separate speakers (no request is
    // sent then).
    virtual Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> transcribe_speakers(
        providers::SttProviderId provider, const providers::SttRequest& request, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel) const = 0;
};

// The pipeline's view of the real client.
class SttClientOf final : public SttClient {
public:
    explicit SttClientOf(providers::Stt stt) : stt_(std::move(stt)) {}

    std::vector<Wait> waits() const override;
    Result<std::string, ProviderError> transcribe(providers::SttProviderId provider,
                                                  const providers::SttRequest& request, const secrets::ApiKey& key,
                                                  const runtime::CancelToken& cancel) const override;
    Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> transcribe_speakers(
        providers::SttProviderId provider, const providers::SttRequest& request, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel) const override;

private:
    providers::Stt stt_;
};

// The longest part, in seconds, that plan_parts is given for the provider:
// the longest it accepts less a margin of min(longest / 10, 5) s; infinite
// for a provider without a limit.
double part_limit(providers::SttProviderId provider);

// How with_retry sleeps a wait; an empty one is runtime::sleep_for.
using Sleep = std::function<runtime::Wake(Wait, const runtime::CancelToken&)>;

// Starts the attempt; after a failure worth retrying
// (ProviderError::worth_retrying), sleeps the next wait and starts it
// again. Any other failure, or one after the last wait, is returned. The
// attempt yields a Result<T, ProviderError>.
template <typename Attempt>
auto with_retry(std::span<const Wait> waits, Attempt&& attempt, const runtime::CancelToken& cancel = {},
                const Sleep& sleep = {}) -> decltype(attempt()) {
    auto result = attempt();
    for (const Wait wait : waits) {
        if (result || !result.error().worth_retrying()) break;
        const runtime::Wake woke = sleep ? sleep(wait, cancel) : runtime::sleep_for(wait, cancel);
        if (woke == runtime::Wake::cancelled) break;
        result = attempt();
    }
    return result;
}

// A held 16000 Hz WAV's samples as encode_wav wrote them (16-bit PCM), and
// what keeps them alive while request bodies point at them.
struct HeldPcm {
    std::span<const uint8_t> bytes;
    std::shared_ptr<const void> owner;
};

struct Input {
    providers::SttProviderId provider;
    std::span<const float> samples;  // mono, 16000 Hz
    // Instead of samples: parts are cut from the held PCM and sent as they
    // are, without turning them into floats and back.
    std::optional<HeldPcm> pcm{};
    std::string_view model;
    language::SpokenLanguage fallback_language;
    std::span<const vocabulary::VocabTerm> vocabulary;
    language::DictationLanguage language;
    // Present when speakers are to be separated: the word before each
    // speaker's number.
    std::optional<std::string_view> speaker_label;
};

Result<std::string, ProviderError> transcribe(const SttClient& stt, const secrets::ApiKey& key, const Input& input,
                                              const runtime::CancelToken& cancel = {});

}  // namespace kelmor::pipeline
