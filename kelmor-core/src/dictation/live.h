// dictation/live.h — the live transcription session: a running recording streamed to
// Mistral's real-time transcription service over a WebSocket, the text so
// far handed to a callback after every increment, the final text at the end.
// Guarantees: no call that feeds a session waits or fails; every failure ends
// the session with a ProviderError and touches nothing else; the key is only
// in the upgrade's authorization header and shows as "***" in every message.
// Not here: when a session runs and where its audio comes from (the desktop's
// live commands), the WebSocket client itself (net/websocket.h).
#pragma once

#include "audio/resample.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/websocket.h"
#include "store/secrets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelmor::live {

using providers::ProviderError;
using providers::websocket::Wait;

// The waits of a session; tests shorten them.
struct LiveTimings {
    Wait connect = std::chrono::seconds(30);  // the whole connect and upgrade
    Wait event = std::chrono::seconds(30);    // each wait during set-up and streaming
    Wait drain = std::chrono::seconds(5);     // each wait after the audio ended
    Wait send = std::chrono::seconds(30);     // each message sent
    Wait finish = std::chrono::seconds(15);   // finish(): the whole end
    Wait close = std::chrono::seconds(5);     // the closing handshake after the final text
};

// The text recognised so far, whole, after every increment; called on the
// session's task, so it must not block.
using PartialText = std::function<void(std::string_view)>;

// One message of a block of audio carries at most this much PCM.
inline constexpr size_t kMaxAppendBytes = 245'760;

// The WebSocket address for a provider base address.
std::string realtime_url(std::string_view base);

// Clamp to -1…1, × 32767, truncated towards zero (NaN gives 0).
std::vector<int16_t> to_pcm16(std::span<const float> samples);

namespace detail {
struct AudioEnd {};
// What the streaming task waits for: audio from the holder, or what the
// service sent.
using Input =
    std::variant<std::vector<int16_t>, AudioEnd, Result<providers::websocket::Message, providers::websocket::WsError>>;
}  // namespace detail

class LiveSession {
public:
    // Connects, announces the audio format and returns once the service has
    // confirmed it, with the streaming task running.
    static Result<LiveSession, ProviderError> start(std::string_view base, std::string_view key, PartialText on_text,
                                                    const LiveTimings& timings = {});
    static Result<LiveSession, ProviderError> start(std::string_view base, const secrets::ApiKey& key,
                                                    PartialText on_text, const LiveTimings& timings = {}) {
        return start(base, key.text(), std::move(on_text), timings);
    }

    LiveSession(LiveSession&&) noexcept;
    LiveSession& operator=(LiveSession&&) noexcept;
    // Dropping the session ends its audio; the task drains on its own and
    // its result is discarded.
    ~LiveSession();

    // Resamples to 16 kHz (the rate of the first push is the rate of the
    // whole session) and queues the block. Never waits, never fails.
    void push(std::span<const float> samples, uint32_t rate);
    // Queues samples already at 16 kHz.
    void send(std::span<const float> samples);

    // Ends the audio and waits for the final text, at most timings.finish.
    Result<std::string, ProviderError> finish() &&;
    // Stops the task at once: nothing more is sent, not even a Close.
    void cancel() &&;

private:
    LiveSession(runtime::Sender<detail::Input> sender, runtime::Task<Result<std::string, ProviderError>> task,
                providers::websocket::Socket::Aborter aborter, Wait finish_wait);
    void end_audio();
    void stop();

    std::optional<audio::StreamResampler> resampler_;
    std::optional<runtime::Sender<detail::Input>> sender_;
    runtime::Task<Result<std::string, ProviderError>> task_;
    providers::websocket::Socket::Aborter aborter_;
    Wait finish_wait_;
};

// The pieces of a session, for its task and for tests.

// The body of the streaming task.
Result<std::string, ProviderError> run(providers::websocket::Socket socket, runtime::Receiver<detail::Input> inputs,
                                       std::string key, PartialText on_text, const LiveTimings& timings,
                                       const runtime::CancelToken& cancel);
// One message as compact JSON text.
Result<void, ProviderError> send(providers::websocket::Socket& socket, const json::Json& value, Wait wait);
// The next event, skipping binary messages.
Result<json::Json, ProviderError> next_event(providers::websocket::Socket& socket, std::string_view key, Wait wait);
// An "error" event: Api 400 with the service's message (a text, or an
// object's own "message", else the words of its validation "detail", else
// that object), masked and cut to 300 characters.
ProviderError event_error(const json::Json& event, std::string_view key);
// One text message of the service as an event; unreadable text is BadAnswer.
Result<json::Json, ProviderError> read_event(std::string_view message, std::string_view key);
// What one event does to the text so far: a delta grows it, the final event
// (only after the audio ended) makes it the final text, trimmed; an error
// event is the error.
enum class Heard : uint8_t { nothing, grew, done };
Result<Heard, ProviderError> hear(const json::Json& event, bool audio_ended, std::string& text, std::string_view key);
ProviderError handshake_error(const providers::websocket::WsError& error, std::string_view key);
// A Close from the service, which both real-time services send only before
// their answer is complete: Closed with its code and its reason, the key
// masked and the reason cut to 300 characters.
ProviderError close_error(const providers::websocket::Message& close, std::string_view key);

}  // namespace kelmor::live
