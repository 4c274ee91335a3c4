/*
 * Puts ALSA capture and the real-time transcription session behind the interfaces the recording
 * commands use. Each factory hands out a shared object that keeps its timings, and every start
 * builds one library object with them and moves it into a wrapper that owns it. When the library's
 * start fails, its error goes back and no wrapper is made. Nothing here joins a capture to a live
 * feed: the caller carries samples from samples_from to push.
 */
#include "microphone.h"

#include <utility>

namespace kelmor::desktop {

namespace {

class AlsaRecording final : public ActiveRecording {
public:
    explicit AlsaRecording(audio::Recorder recorder) : recorder_(std::move(recorder)) {}
    Result<audio::Recording, audio::AudioError> stop() override { return recorder_.stop(); }
    std::vector<float> samples_from(size_t index) const override { return recorder_.samples_from(index); }
    uint32_t rate() const override { return recorder_.rate(); }

private:
    audio::Recorder recorder_;
};

class AlsaMicrophone final : public Microphone {
public:
    explicit AlsaMicrophone(audio::CaptureTimings timings) : timings_(timings) {}
    Result<std::unique_ptr<ActiveRecording>, audio::AudioError> start(const std::optional<std::string>& device,
                                                                      audio::LevelCallback on_level,
                                                                      audio::FailedCallback on_failed) override {
        KELMOR_ASSIGN_OR_RETURN(auto recorder,
                                audio::Recorder::start(device, std::move(on_level), std::move(on_failed), timings_));
        return std::unique_ptr<ActiveRecording>(std::make_unique<AlsaRecording>(std::move(recorder)));
    }
    Result<std::vector<audio::InputDevice>, audio::AudioError> devices() override { return audio::input_devices(); }

private:
    audio::CaptureTimings timings_;
};

class RealtimeFeed final : public LiveFeed {
public:
    explicit RealtimeFeed(live::LiveSession session) : session_(std::move(session)) {}
    // Samples that come after finish or cancel are dropped, since session_ is empty from then on.
    void push(std::span<const float> samples, uint32_t rate) override {
        if (session_) session_->push(samples, rate);
    }
    Result<std::string, providers::ProviderError> finish() override {
        if (!session_) return unexpected(providers::ProviderError::network("the live session has ended"));
        // Emptied before the wait for the final text. A moved-from optional still counts as full,
        // so without the reset a second finish or a later cancel would reach a session already
        // used up; with it, a second finish returns the network error above.
        auto session = std::move(*session_);
        session_.reset();
        return std::move(session).finish();
    }
    void cancel() override {
        // Nothing is left to stop after finish or an earlier cancel, so a repeated call does
        // nothing.
        if (!session_) return;
        std::move(*session_).cancel();
        session_.reset();
    }

private:
    // Full from construction until the first finish or cancel, and never filled again.
    std::optional<live::LiveSession> session_;
};

class RealtimeService final : public LiveService {
public:
    RealtimeService(std::string base, live::LiveTimings timings) : base_(std::move(base)), timings_(timings) {}
    Result<std::unique_ptr<LiveFeed>, providers::ProviderError> start(std::string_view key,
                                                                      live::PartialText on_text) override {
        KELMOR_ASSIGN_OR_RETURN(auto session, live::LiveSession::start(base_, key, std::move(on_text), timings_));
        return std::unique_ptr<LiveFeed>(std::make_unique<RealtimeFeed>(std::move(session)));
    }

private:
    std::string base_;
    live::LiveTimings timings_;
};

}  // namespace

std::shared_ptr<Microphone> alsa_microphone(audio::CaptureTimings timings) {
    return std::make_shared<AlsaMicrophone>(timings);
}

std::shared_ptr<LiveService> realtime_service(std::string mistral_base, live::LiveTimings timings) {
    return std::make_shared<RealtimeService>(std::move(mistral_base), timings);
}

}  // namespace kelmor::desktop
