// audio/playback.h — mono float audio on the default output device: a queue of
// parts played one after another by a "kelmor-playback" thread that opens
// the device on the first part and owns it from then on.
// Guarantees: append_if evaluates its condition under the same lock as stop,
// so a part is either queued before a stop empties the queue or not at all;
// a paused player stays paused across appends; nothing here blocks on the
// sound itself except an append while the device opens, and that no longer
// than its bound; stop, pause, resume and finished never wait for a device; what the device refused since the
// last stop is told by heard(), not only reported; a device that keeps
// failing is given up (its queue dropped, the device closed) and opened
// again after the next stop; destroying the player never waits for long on
// a device that does not answer.
// Not here: what is played (read-aloud), decoding (decode.h).
#pragma once

#include "audio/resample.h"
#include "base/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmor::audio {

// The failure to open the output; its text is the output layer's.
class PlaybackError {
public:
    // Why the output failed, where the user has something to do about it
    // other than check the device: start the sound server, restart a stuck one.
    enum class Cause : uint8_t { Device, NoSoundServer, NoAnswer };

    explicit PlaybackError(std::string text, Cause cause = Cause::Device) : text_(std::move(text)), cause_(cause) {}
    // "the sound server is not running"
    static PlaybackError without_server();
    // "the sound server does not answer": the device did not open within its
    // bound while a sound server runs, or its socket takes no connection.
    static PlaybackError unanswered();
    // The one conversion of an ALSA error code (a negative errno).
    static PlaybackError from_alsa(int code);

    const std::string& message() const { return text_; }
    Cause cause() const { return cause_; }
    bool operator==(const PlaybackError&) const = default;

private:
    std::string text_;
    Cause cause_;
};

// What the device took of the sound queued since the last stop.
struct Heard {
    uint64_t frames = 0;                                        // frames the device accepted
    std::optional<std::string> refusal;                         // the first write it refused, if any
    PlaybackError::Cause cause = PlaybackError::Cause::Device;  // why it refused
    bool operator==(const Heard&) const = default;
};

// When a device counts as refusing, and how long its end is waited for.
struct PlaybackTimings {
    // Failed writes that the device recovered from, one after another
    // without a frame taken between them.
    unsigned recoveries = 3;
    // Time without a frame taken while sound waits to be written, or
    // played while the last part waits to be heard.
    std::chrono::milliseconds stall{2000};
    // How long destroying the player (or giving up a device) waits for the
    // device thread; one stuck in the device is left behind.
    std::chrono::milliseconds quit{1000};
    // How long an append waits for the device to open; one that does not is
    // left to its thread, and the append fails with "the sound server does
    // not answer" (with "the device does not answer" where no sound server runs).
    std::chrono::milliseconds open{3000};
};

class Playback {
public:
    // How a part is brought to the device's rate (tests give one that waits).
    using Resampler = std::function<std::vector<float>(std::span<const float> samples, uint32_t from, uint32_t to)>;

    explicit Playback(Resampler resampler = resample, PlaybackTimings timings = {});
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Queues the samples when rate is not 0 and the condition holds (true),
    // opening the device first if need be (within the timings' open).
    // Returns once they are queued. The device is opened, and a part at
    // another rate than the device's resampled, outside the lock that stop,
    // pause and finished take; the condition is asked again before the part
    // is queued, and a device opened meanwhile at another rate gets the
    // part at its own.
    Result<bool, PlaybackError> append_if(std::vector<float> samples, uint32_t rate,
                                          const std::function<bool()>& condition);

    // Empties the queue (the part playing stops at once) and leaves the
    // player playing; a device given up is let go, so the next part opens
    // the device afresh.
    void stop();
    void pause();
    void resume();
    // True when nothing is queued or playing (also before the first part).
    bool finished() const;
    Heard heard() const;

    class Player;  // the device thread's shared state

private:
    struct Output;
    // Opens the device on its thread; under append_mutex_ only.
    Result<std::unique_ptr<Output>, PlaybackError> open_output() const;
    // The output, when it was given up during a reading that is over: for the
    // caller to let go of outside the lock.
    std::unique_ptr<Output> let_go_if_given_up();
    void queue(std::vector<float> samples);

    Resampler resampler_;
    PlaybackTimings timings_;
    std::mutex append_mutex_;  // one append at a time, around the open
    mutable std::mutex mutex_;
    std::unique_ptr<Output> output_;
    std::atomic<bool> paused_{false};

    std::shared_ptr<Player> player() const;
};

}  // namespace kelmor::audio
