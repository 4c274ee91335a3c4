// readaloud/reader.h — the Reader: speaks a text part by part with the chosen
// provider, announcing each part, retrying busy or unreachable providers,
// queueing the audio on the one playback, and answering once it has played;
// with pause, resume and stop from any thread.
// Guarantees: a reading works on the settings it was started with; after
// stop() returns no audio of an earlier reading is queued or will be; a
// stop ends every wait, voice lookup and synthesis of the reading at once;
// an empty text or a missing consent disturbs no reading that is playing;
// a reading that was not stopped and of which the device took nothing, or
// refused some, ends with an error.
// Not here: synthesis (tts.h), cutting the text (speech_parts.h), the
// device (audio/playback.h), the commands and the progress event (desktop).
#pragma once

#include "audio/playback.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "readaloud/settings.h"
#include "readaloud/tts.h"
#include "store/secrets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelmor::reader {

// The payload of "speech://progress": the part about to be synthesised (from 1).
struct ReadProgress {
    size_t part = 0;
    size_t parts = 0;

    json::OrderedJson to_json() const;  // {"part", "parts"}
    bool operator==(const ReadProgress&) const = default;
};

enum class ReadOutcome { Done, Stopped, NeedsConsent };

// {"kind": "done" | "stopped" | "needsConsent"}
json::OrderedJson to_json(ReadOutcome outcome);

class SpeechError {
public:
    struct NoText {
        bool operator==(const NoText&) const = default;
    };
    struct ConsentDeclined {
        bool operator==(const ConsentDeclined&) const = default;
    };
    struct MissingKey {
        secrets::KeyGroup group;
        bool operator==(const MissingKey&) const = default;
    };
    struct Playback {
        std::string text;
        audio::PlaybackError::Cause cause = audio::PlaybackError::Cause::Device;
        bool operator==(const Playback&) const = default;
    };
    struct Task {
        std::string cause;
        bool operator==(const Task&) const = default;
    };
    // The device took none of a reading's sound, or refused some of it.
    struct Unheard {
        std::optional<std::string> refusal;                                       // the device's own text
        audio::PlaybackError::Cause cause = audio::PlaybackError::Cause::Device;  // why it refused
        bool operator==(const Unheard&) const = default;
    };
    using Variant = std::variant<NoText, ConsentDeclined, MissingKey, providers::ProviderError, Playback,
                                 secrets::SecretError, Task, Unheard>;

    // NOLINTBEGIN: each error is its variant
    SpeechError(NoText e) : error_(e) {}
    SpeechError(ConsentDeclined e) : error_(e) {}
    SpeechError(MissingKey e) : error_(e) {}
    SpeechError(providers::ProviderError e) : error_(std::move(e)) {}
    SpeechError(Playback e) : error_(std::move(e)) {}
    SpeechError(secrets::SecretError e) : error_(std::move(e)) {}
    SpeechError(Task e) : error_(std::move(e)) {}
    SpeechError(Unheard e) : error_(std::move(e)) {}
    SpeechError(runtime::TaskError e) : error_(Task{e.cause()}) {}
    // NOLINTEND

    const Variant& variant() const { return error_; }
    std::string message() const;
    // The page's code; none for Task.
    std::optional<std::string> code() const;
    // Why the sound could not be played (the device, or the sound server);
    // nothing for the failures that are not the output's.
    std::optional<audio::PlaybackError::Cause> sound_cause() const;

    bool operator==(const SpeechError&) const = default;

private:
    Variant error_;
};

// The waits of a reading; tests shorten them.
struct ReaderTimings {
    // Before the second, third and fourth attempt of a part.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(5), std::chrono::seconds(20),
                                                       std::chrono::seconds(40)};
    // How often the end of playback is looked for.
    std::chrono::milliseconds poll{200};
    tts::RealtimeTimings realtime;
};

// The most one part may hold, per provider.
tts::PartLimit part_limit(tts::TtsProviderId provider);

class Reader {
public:
    using Progress = std::function<void(const ReadProgress&)>;

    Reader(providers::Http http, secrets::SharedSecretStore secrets, ReaderTimings timings = {},
           std::shared_ptr<audio::Playback> playback = std::make_shared<audio::Playback>());
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Blocks until the reading has played, was stopped or failed; run it on
    // a task. Progress is called on this thread, before each part's synthesis.
    Result<ReadOutcome, SpeechError> read(const SpeechSettings& settings, std::optional<bool> consent,
                                          std::string_view text, const Progress& progress);

    // Ends the current reading and empties the queue; the new reading number.
    uint64_t stop();
    void pause();
    void resume();
    bool is_stale(uint64_t reading) const;

    const tts::Tts& tts() const { return tts_; }

private:
    struct Started {
        uint64_t number;
        runtime::CancelToken stopped;  // cancelled when the number goes stale
    };
    Started begin();
    Result<secrets::ApiKey, SpeechError> key(secrets::KeyGroup group) const;
    // One part, tried again after the retry waits; nothing when stopped.
    Result<std::optional<tts::Voiced>, SpeechError> synthesize_part(const SpeechSettings& settings,
                                                                    const std::string& part, const std::string& voice,
                                                                    const secrets::ApiKey& key,
                                                                    tts::Stitching& stitching,
                                                                    const runtime::CancelToken& stopped) const;

    tts::Tts tts_;
    secrets::SharedSecretStore secrets_;
    std::shared_ptr<audio::Playback> playback_;
    ReaderTimings timings_;
    mutable std::mutex mutex_;
    uint64_t generation_ = 0;
    runtime::CancelToken stop_signal_;
};

}  // namespace kelmor::reader
