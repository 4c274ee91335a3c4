// audio/capture.h — recording the microphone for dictation: the input-device list,
// the Recorder that runs one recording on its own "kelmor-capture" thread,
// the data callback that mixes to mono and meters the level, and AudioError.
// Guarantees: a device is opened only by a name that the device list gave;
// a recording's samples stay in its buffer until stop takes them; a start
// that fails leaves no recording and no changed generation behind; a
// device that fails while recording (or delivers more than the clock
// allows) is reported once, told to the owner and polled no more, and what
// it captured is still there for stop; no call here waits for a device that
// does not answer for longer than its bound, and nothing is told after stop.
// Not here: turning a Recording into WAV (recording.h), the level event and
// the command wrappers (desktop), live transcription (dictation/live.h).
#pragma once

#include "audio/recording.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"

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

// The error of everything that touches a microphone; message() is the user text.
class AudioError {
public:
    enum class Kind : uint8_t { NoDevice, Disconnected, Denied, Busy, Failed };
    // Why a microphone failed (Failed only), where the user has something
    // to do about it other than try again: start the sound server, restart
    // a stuck one, start again one that stopped while recording, pick a
    // microphone that keeps time.
    enum class Cause : uint8_t { Device, NoSoundServer, NoAnswer, ServerStopped, Clockless };

    static AudioError no_device() { return AudioError(Kind::NoDevice, {}); }
    static AudioError disconnected() { return AudioError(Kind::Disconnected, {}); }
    static AudioError denied() { return AudioError(Kind::Denied, {}); }
    static AudioError busy() { return AudioError(Kind::Busy, {}); }
    static AudioError failed(std::string detail) { return AudioError(Kind::Failed, std::move(detail)); }
    // "the sound server is not running"
    static AudioError without_server();
    // "the sound server does not answer": a device call outlasted its bound
    // while a sound server runs, or its socket takes no connection.
    static AudioError unanswered();
    // "the sound server stopped": it went away while recording.
    static AudioError server_stopped();
    // "it delivers sound faster than real time": a device without a clock.
    static AudioError clockless();
    // The one conversion of an ALSA error code (a negative errno).
    static AudioError from_alsa(int code);

    Kind kind() const { return kind_; }
    // The text after "the microphone failed: " (Failed only).
    const std::string& detail() const { return detail_; }
    Cause cause() const { return cause_; }
    std::string message() const;

    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::string detail, Cause cause = Cause::Device)
        : kind_(kind), detail_(std::move(detail)), cause_(cause) {}
    Kind kind_;
    std::string detail_;
    Cause cause_;
};

// One microphone choice for the page. The id is the ALSA PCM name; the
// dictation settings store it and it is matched byte for byte.
struct InputDevice {
    std::string id;
    std::string name;
    bool is_default = false;

    json::OrderedJson to_json() const;  // {"id", "name", "isDefault"}
    bool operator==(const InputDevice&) const = default;
};

json::OrderedJson to_json(const std::vector<InputDevice>& devices);

// The capture-capable devices in ALSA's order; "the sound server does not
// answer" while a sound server hangs.
Result<std::vector<InputDevice>, AudioError> input_devices();

// The sample formats a capture stream may deliver (native byte order).
enum class SampleFormat : uint8_t { I8, I16, I32, U8, U16, U32, F32, F64 };

size_t sample_bytes(SampleFormat format);

// Appends one mono sample per frame of interleaved samples: the
// single-precision sum of the frame's samples as floats, divided by their
// count (a short last frame by its own length).
void mix_to_mono(SampleFormat format, std::span<const uint8_t> interleaved, unsigned channels, std::vector<float>& out);

// A recording's samples, shared between the data callback and readers.
struct SampleBuffer {
    mutable std::mutex mutex;
    std::vector<float> samples;
};

// Called with a level from 0 to 1 on the capture stream's thread.
using LevelCallback = std::function<void(float)>;
// Called once, on the capture thread, when the device has failed for good:
// it delivers nothing more, and the recording keeps what it captured until
// it is stopped (a sound server's device whose server went away says that
// the server stopped). It must not stop the recording itself.
using FailedCallback = std::function<void(const AudioError&)>;

// When a running microphone counts as failed, and how long a device that
// does not answer is waited for.
struct CaptureTimings {
    // Stream errors that it recovered from, one after another without a
    // frame captured between them.
    unsigned recoveries = 3;
    // Time without a frame captured.
    std::chrono::milliseconds stall{2000};
    // How long a start waits for the device to open.
    std::chrono::milliseconds open{3000};
    // How long stop waits for the capture thread to hand over the recording,
    // and then to let go of the device; one held in the device is left behind.
    std::chrono::milliseconds quit{400};
};

// The data callback: mono mix, level, the 50 ms level report, then append.
class CaptureCallback {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // The first 50 ms interval starts now.
    CaptureCallback(std::shared_ptr<SampleBuffer> buffer, LevelCallback on_level, SampleFormat format,
                    unsigned channels, Now now = &Clock::now);

    void operator()(std::span<const uint8_t> interleaved);

    // From now on also makes the held WAV from the mono samples, which
    // arrive at this rate, so that stopping leaves only the tail to do.
    void encode_at(uint32_t rate) { wav_.emplace(rate); }
    // The WAV of everything encoded since encode_at; empty without it.
    std::vector<uint8_t> finish_wav();

private:
    std::shared_ptr<SampleBuffer> buffer_;
    LevelCallback on_level_;
    SampleFormat format_;
    unsigned channels_;
    Now now_;
    Clock::time_point last_report_;
    float peak_ = 0.0f;
    std::vector<float> mono_;
    std::optional<WavStream> wav_;
};

// One running recording. Dropping it stops the recording and waits for its
// thread (within the timings' quit; one held in the device is left behind),
// discarding the samples.
class Recorder {
public:
    // Opens the wanted device (or the default one when the wanted id is
    // absent or matches no present device) on a new capture thread and
    // returns once the stream runs; a device that does not open within the
    // timings' open fails with "the sound server does not answer", or with
    // "the device does not answer" where no sound server runs; a start or a
    // list while a sound server's socket takes no connection fails so at once.
    static Result<Recorder, AudioError> start(const std::optional<std::string>& wanted, LevelCallback on_level,
                                              FailedCallback on_failed = {}, CaptureTimings timings = {});

    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    ~Recorder();

    // Ends the recording: every sample captured so far, at the device's rate,
    // with its held WAV already made (held_wav) unless the capture thread is
    // held in the device; never waits for the device longer than the
    // timings' quit, twice. A second call fails with "the recording was
    // already stopped".
    Result<Recording, AudioError> stop();

    // A copy of the buffered samples from index to the current end.
    std::vector<float> samples_from(size_t index) const;

    // The device's sample rate.
    uint32_t rate() const;

private:
    struct State;
    explicit Recorder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Where the running recording lives (Services::recorder).
struct RecorderSlot {
    std::mutex mutex;
    std::optional<Recorder> recorder;
};

// The blocking body of the command recording_start: starts a recording into
// the empty slot under its lock and raises the generation. Returns the new
// generation number, or nothing when a recording was already running (that
// start does nothing). The caller starts live transcription after this
// returns a number.
Result<std::optional<uint64_t>, AudioError> start_recording(RecorderSlot& slot, runtime::Generation& generation,
                                                            const std::optional<std::string>& wanted,
                                                            LevelCallback on_level);

// Capture devices offer only the ALSA formats named here ("S24_LE", …);
// an empty list restores the devices' own offer.
void restrict_capture_formats_for_testing(std::vector<std::string> alsa_format_names);

}  // namespace kelmor::audio
