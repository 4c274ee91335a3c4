/*
 * Stands in for a speech-to-text service by handing out prepared answers in call order. Both
 * transcribe calls go through next(), which records the request, runs the hook and takes one
 * answer; the caller then unpacks the kind it can return and fails the test on another. The
 * answers, records and hook share one mutex, which is held neither while the hook runs nor during
 * a sleep.
 */
#include "support/scripted_stt.h"

#include "audio/wav.h"

#include <gtest/gtest.h>

namespace kelmor::testing {

// Starts a fresh round: earlier calls and waits are forgotten, but a hook that was set stays.
void ScriptedStt::script(std::vector<SttAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    calls_.clear();
    slept_.clear();
}

void ScriptedStt::on_call(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<SttCall> ScriptedStt::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<pipeline::Wait> ScriptedStt::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

runtime::Wake ScriptedStt::sleep(pipeline::Wait wait, const runtime::CancelToken& cancel) const {
    {
        // Released before the sleep, so that calls() and slept() don't block meanwhile. The wait
        // is recorded even if cancellation cuts it short.
        std::lock_guard lock(mutex_);
        slept_.push_back(wait);
    }
    return runtime::sleep_for(wait, cancel);
}

SttAnswer ScriptedStt::next(bool speakers, providers::SttProviderId provider, const providers::SttRequest& request,
                            const secrets::ApiKey& key) const {
    // The head and the audio form one WAV only when joined in this order. If it does not decode,
    // the test fails but the call goes on, recorded with 0 samples at rate 0.
    std::vector<uint8_t> file(request.head.begin(), request.head.end());
    file.insert(file.end(), request.audio.begin(), request.audio.end());
    const auto wav = audio::decode_wav(file);
    EXPECT_TRUE(wav.has_value()) << "the request's audio is not the WAV the system writes";
    // Holds its own strings, as the record outlives the request. The time is taken before the
    // hook, so a slow hook does not shift it.
    SttCall call{
        .speakers = speakers,
        .provider = provider,
        .key = std::string(key.text()),
        .samples = wav ? wav->samples.size() : 0,
        .rate = wav ? wav->rate : 0,
        .model = std::string(request.model),
        .fallback = std::string(request.fallback.tag()),
        .terms = std::vector<std::string>(request.terms.begin(), request.terms.end()),
        .language = request.language ? std::optional<std::string>(request.language->tag()) : std::nullopt,
        .at = std::chrono::steady_clock::now(),
    };
    // Run from a copy without the lock, as the mutex is not recursive: the hook may itself call
    // calls() or script().
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook();
    // One lock covers recording the call and taking its answer, so the two stay paired when calls
    // overlap.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // The call is already recorded here: with two answers scripted, the third reports "call 3".
    if (answers_.empty()) {
        ADD_FAILURE() << "call " << calls_.size() << " is past the script";
        return providers::ProviderError::api(599, "past the script");
    }
    SttAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

Result<std::string, providers::ProviderError> ScriptedStt::transcribe(providers::SttProviderId provider,
                                                                      const providers::SttRequest& request,
                                                                      const secrets::ApiKey& key,
                                                                      const runtime::CancelToken&) const {
    SttAnswer answer = next(false, provider, request, key);
    if (auto* text = std::get_if<std::string>(&answer)) return std::move(*text);
    if (auto* error = std::get_if<providers::ProviderError>(&answer)) return unexpected(std::move(*error));
    ADD_FAILURE() << "a plain transcription was answered with speaker turns";
    return unexpected(providers::ProviderError::api(599, "wrong answer kind"));
}

Result<std::optional<std::vector<speakers::SpeakerSegment>>, providers::ProviderError> ScriptedStt::transcribe_speakers(
    providers::SttProviderId provider, const providers::SttRequest& request, const secrets::ApiKey& key,
    const runtime::CancelToken&) const {
    SttAnswer answer = next(true, provider, request, key);
    if (auto* turns = std::get_if<std::vector<speakers::SpeakerSegment>>(&answer))
        return std::optional<std::vector<speakers::SpeakerSegment>>(std::move(*turns));
    // A success holding an empty optional, distinct from an error.
    if (std::holds_alternative<NoSpeakers>(answer)) return std::optional<std::vector<speakers::SpeakerSegment>>();
    if (auto* error = std::get_if<providers::ProviderError>(&answer)) return unexpected(std::move(*error));
    ADD_FAILURE() << "a speaker transcription was answered with plain text";
    return unexpected(providers::ProviderError::api(599, "wrong answer kind"));
}

}  // namespace kelmor::testing
