// microphone.h — the microphone and the live-transcription service as the
// recording commands see them: narrow interfaces with the real ones over
// ALSA capture and the real-time WebSocket session, so that tests can put
// scripted ones in their place.
// Guarantees: the real ones add nothing to the core's behaviour; a running
// recording's samples stay with it until stop takes them.
// Not here: when they run and which recording a live run belongs to
// (commands/dictation.h, commands/live.h).
#pragma once

#include "audio/capture.h"
#include "audio/recording.h"
#include "base/result.h"
#include "dictation/live.h"
#include "net/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::desktop {

// One recording that runs.
class ActiveRecording {
public:
    virtual ~ActiveRecording() = default;
    // Every sample captured so far at the device's rate; once only.
    virtual Result<audio::Recording, audio::AudioError> stop() = 0;
    // A copy of the samples from index to the current end.
    virtual std::vector<float> samples_from(size_t index) const = 0;
    virtual uint32_t rate() const = 0;
};

class Microphone {
public:
    virtual ~Microphone() = default;
    // Returns once the stream runs (or failed to start). on_failed is told
    // once when the device fails for good while recording.
    virtual Result<std::unique_ptr<ActiveRecording>, audio::AudioError> start(const std::optional<std::string>& device,
                                                                              audio::LevelCallback on_level,
                                                                              audio::FailedCallback on_failed) = 0;
    virtual Result<std::vector<audio::InputDevice>, audio::AudioError> devices() = 0;
};

// The live transcription of one recording, fed while it runs.
class LiveFeed {
public:
    virtual ~LiveFeed() = default;
    // Never waits, never fails.
    virtual void push(std::span<const float> samples, uint32_t rate) = 0;
    // Flushes, ends the audio and waits for the final text, within the
    // session's own bound.
    virtual Result<std::string, providers::ProviderError> finish() = 0;
    // Stops at once; the text is lost.
    virtual void cancel() = 0;
};

class LiveService {
public:
    virtual ~LiveService() = default;
    // Returns once the service confirmed the audio format.
    virtual Result<std::unique_ptr<LiveFeed>, providers::ProviderError> start(std::string_view key,
                                                                              live::PartialText on_text) = 0;
};

// ALSA capture through audio::Recorder.
std::shared_ptr<Microphone> alsa_microphone(audio::CaptureTimings timings = {});
// live::LiveSession against the Mistral base address; timings.finish bounds
// the wait for the final text.
std::shared_ptr<LiveService> realtime_service(std::string mistral_base, live::LiveTimings timings = {});

}  // namespace kelmor::desktop
