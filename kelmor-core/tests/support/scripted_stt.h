// support/scripted_stt.h — a speech-to-text client for pipeline and dictation tests:
// answers each call with the next scripted answer and records what it was
// asked, with the time of the call, and every wait it was asked to sleep.
#pragma once

#include "dictation/pipeline.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmor::testing {

// Plain text, speaker turns, "does not separate speakers", or a failure.
struct NoSpeakers {};
using SttAnswer =
    std::variant<std::string, std::vector<speakers::SpeakerSegment>, NoSpeakers, providers::ProviderError>;

struct SttCall {
    bool speakers;  // transcribe_speakers rather than transcribe
    providers::SttProviderId provider;
    std::string key;
    size_t samples;  // in the request's WAV
    uint32_t rate;
    std::string model;
    std::string fallback;
    std::vector<std::string> terms;
    std::optional<std::string> language;
    std::chrono::steady_clock::time_point at;
};

class ScriptedStt final : public pipeline::SttClient {
public:
    explicit ScriptedStt(std::vector<pipeline::Wait> waits = {std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(20),
                                                              std::chrono::milliseconds(40)})
        : waits_(std::move(waits)) {}

    // Answers in call order; a call past the script fails the test and
    // answers with an API error.
    void script(std::vector<SttAnswer> answers);
    std::vector<SttCall> calls() const;
    // The waits the pipeline slept between tries, in order.
    std::vector<pipeline::Wait> slept() const;
    // Runs inside every call, before it is answered, outside the fake's lock.
    void on_call(std::function<void()> hook);

    std::vector<pipeline::Wait> waits() const override { return waits_; }
    runtime::Wake sleep(pipeline::Wait wait, const runtime::CancelToken& cancel) const override;
    Result<std::string, providers::ProviderError> transcribe(providers::SttProviderId provider,
                                                             const providers::SttRequest& request,
                                                             const secrets::ApiKey& key,
                                                             const runtime::CancelToken& cancel) const override;
    Result<std::optional<std::vector<speakers::SpeakerSegment>>, providers::ProviderError> transcribe_speakers(
        providers::SttProviderId provider, const providers::SttRequest& request, const secrets::ApiKey& key,
        const runtime::CancelToken& cancel) const override;

private:
    SttAnswer next(bool speakers, providers::SttProviderId provider, const providers::SttRequest& request,
                   const secrets::ApiKey& key) const;

    std::vector<pipeline::Wait> waits_;
    mutable std::mutex mutex_;
    mutable std::deque<SttAnswer> answers_;
    mutable std::vector<SttCall> calls_;
    mutable std::vector<pipeline::Wait> slept_;
    std::function<void()> hook_;
};

}  // namespace kelmor::testing
