/*
 * Streams audio to a realtime transcription websocket and gathers the text that comes back.
 * LiveSession::start does the handshake in the caller's thread and then hands the socket to a
 * spawned task, which executes run. From then on audio blocks, the end-of-audio mark and incoming
 * messages share one channel, so run takes them one at a time in queue order. The session's side
 * only queues: push resamples and sends blocks, and finish sends the resampler's rest, then the
 * end mark, and waits for the text. cancel queues no end mark; it cancels the task and aborts the
 * socket.
 */
#include "dictation/live.h"

#include "base/base64.h"
#include "base/text.h"
#include "net/http.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace kelmor::live {

namespace ws = providers::websocket;
using json::Json;

namespace {

constexpr std::string_view kModel = "voxtral-mini-transcribe-realtime-2602";
// A sample takes two bytes. The limit counts the raw audio, before Base64 turns each three bytes
// into four characters.
constexpr size_t kMaxAppendSamples = kMaxAppendBytes / 2;

// The "type" of an event; anything but a text counts as no type.
std::string_view type_of(const Json& event) {
    if (!event.is_object()) return {};
    const auto it = event.find("type");
    if (it == event.end() || !it->is_string()) return {};
    // The view points into the event's own string, so it is valid only while the event lives
    // unchanged.
    return it->get_ref<const std::string&>();
}

// The format promised here has to match what is sent later: append_message writes 16-bit samples
// low byte first, and push resamples to 16000 Hz. Change them together.
Json session_update() {
    return Json{
        {"session",
         {{"audio_format", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}}}, {"target_streaming_delay_ms", 240}}},
        {"type", "session.update"},
    };
}

// Written by hand: the audio is the bulk of the traffic and Base64 needs no
// escaping, so the JSON text is built without a tree ("audio" < "type").
std::string append_message(std::span<const int16_t> samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The cast keeps the bit pattern of a negative sample and makes the shift bring in zeros:
        // -2 becomes 0xFFFE and is written as FE, FF.
        const auto u = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return R"({"audio":")" + base64::encode(bytes) + R"(","type":"input_audio.append"})";
}

// A timeout keeps its own kind because stream_cause treats it differently from a write that failed
// for another reason.
Result<void, ProviderError> send_text(ws::Socket& socket, std::string_view text, Wait wait) {
    auto sent = socket.send_text(text, wait);
    if (sent) return {};
    if (sent.error().kind() == ws::WsError::Kind::timeout) return unexpected(ProviderError::timeout());
    return unexpected(ProviderError::network(sent.error().message()));
}

// What one incoming message means: an event, nothing (a binary message), or
// the error that ends the session.
Result<std::optional<Json>, ProviderError> event_of(const Result<ws::Message, ws::WsError>& incoming,
                                                    std::string_view key) {
    using providers::http::mask_key;
    if (!incoming) {
        switch (incoming.error().kind()) {
            case ws::WsError::Kind::timeout: return unexpected(ProviderError::timeout());
            case ws::WsError::Kind::ended: return unexpected(ProviderError::network("the connection closed early"));
            default: return unexpected(ProviderError::network(mask_key(incoming.error().message(), key)));
        }
    }
    switch (incoming->kind) {
        // The empty optional tells the caller to go on to the next message; it is not an error.
        case ws::Message::Kind::binary: return std::optional<Json>();
        case ws::Message::Kind::close: return unexpected(close_error(*incoming, key));
        case ws::Message::Kind::text: break;
    }
    KELMOR_ASSIGN_OR_RETURN(Json event, read_event(incoming->data, key));
    return std::optional<Json>(std::move(event));
}

ProviderError cancelled() { return ProviderError::network("the live transcription was cancelled"); }

// A write after the stream has ended fails with a text that hides why
// ("Operation canceled"). The reader's own end (a Close, a drop, an "error"
// event before them) is the real cause and arrives at about the same time,
// so it is looked for first; queued audio can no longer be sent anyway.
ProviderError stream_cause(runtime::Receiver<detail::Input>& inputs, ProviderError write_error, std::string_view key,
                           Wait wait, const runtime::CancelToken& cancel) {
    // A write that timed out already names its cause, so the queue is not searched for another.
    if (write_error.kind() == ProviderError::Kind::Timeout) return write_error;
    for (;;) {
        auto got = inputs.recv_for(wait, &cancel);
        // Nothing more came in time, or the wait was cancelled or the channel closed: the write's
        // own error is then the best one known.
        if (got.status != runtime::RecvStatus::item) return write_error;
        const auto* incoming = std::get_if<Result<ws::Message, ws::WsError>>(&*got.item);
        // Queued audio and the end mark are thrown away here, so the session cannot go on after
        // this call; run returns the error at once.
        if (!incoming) continue;
        auto event = event_of(*incoming, key);
        if (!event) return std::move(event).error();
        if (*event && type_of(**event) == "error") return event_error(**event, key);
    }
}

}  // namespace

// The model is chosen in the query, which is why session_update does not name one.
std::string realtime_url(std::string_view base) {
    std::string url = ws::websocket_base(base);
    url += "/audio/transcriptions/realtime?model=";
    url += kModel;
    return url;
}

// Full scale is 32767 on both sides, so 1.0 gives 32767, -1.0 gives -32767, and 2.0 is clamped to
// the same value as 1.0.
std::vector<int16_t> to_pcm16(std::span<const float> samples) {
    std::vector<int16_t> out;
    out.reserve(samples.size());
    for (float s : samples) {
        // NaN passes the clamp and becomes 0 in the cast.
        const float clamped = s < -1.0f ? -1.0f : s > 1.0f ? 1.0f : s;
        out.push_back(text::saturating_cast<int16_t>(clamped * 32767.0f));
    }
    return out;
}

// For the handshake, where no queue exists yet to search for a better cause, so a failed write is
// reported as it is.
Result<void, ProviderError> send(ws::Socket& socket, const Json& value, Wait wait) {
    return send_text(socket, json::dump_compact(value), wait);
}

// Each read gets the full wait again, so wait limits the silence before one message, not the whole
// call when binary messages are skipped.
Result<Json, ProviderError> next_event(ws::Socket& socket, std::string_view key, Wait wait) {
    for (;;) {
        KELMOR_ASSIGN_OR_RETURN(std::optional<Json> event, event_of(socket.read(wait), key));
        if (event) return std::move(*event);
    }
}

ProviderError event_error(const Json& event, std::string_view key) {
    std::string message = "Mistral realtime error";
    if (event.is_object()) {
        const auto error = event.find("error");
        if (error != event.end() && error->is_object()) {
            // The message is a text or an object, which may hold one of its own.
            const auto m = error->find("message");
            if (m != error->end()) {
                if (auto told = providers::http::message_text(*m)) message = std::move(*told);
                else if (m->is_object()) message = json::dump_compact(*m);
            }
        }
    }
    // An event carries no HTTP status, so 400 is given in its place.
    return ProviderError::api(400, providers::http::masked_and_cut(message, key));
}

// Refused means that the server answered with an HTTP status, so that answer is reported like one
// from a plain request. start deals with a bad address or header before it calls this.
ProviderError handshake_error(const ws::WsError& error, std::string_view key) {
    switch (error.kind()) {
        case ws::WsError::Kind::refused:
            return providers::http::status_error(error.status(), text::decode_utf8_lossy(error.body()), key);
        case ws::WsError::Kind::timeout: return ProviderError::timeout();
        default: return ProviderError::network(providers::http::mask_key(error.message(), key));
    }
}

ProviderError close_error(const ws::Message& close, std::string_view key) {
    return ProviderError::closed(close.close_code, providers::http::masked_and_cut(close.data, key));
}

// Owns the socket and the receiving end until it returns, which happens at the final text, the
// first error, a cancel or a wait that runs out. Because the queue keeps its order, audio queued
// before the end mark is also sent before it.
Result<std::string, ProviderError> run(ws::Socket socket, runtime::Receiver<detail::Input> inputs, std::string key,
                                       PartialText on_text, const LiveTimings& timings,
                                       const runtime::CancelToken& cancel) {
    std::string so_far;
    bool audio_ended = false;
    // On failure this drains the queue while looking for the cause, so the caller must return the
    // error and not go on with the loop.
    const auto send_or_cause = [&](std::string_view text) -> Result<void, ProviderError> {
        auto sent = send_text(socket, text, timings.send);
        if (sent) return {};
        return unexpected(stream_cause(inputs, std::move(sent).error(), key, timings.drain, cancel));
    };
    for (;;) {
        // Any item, audio included, starts the wait anew. While audio is expected the limit is
        // timings.event; once the end has been sent only the peer's answer is awaited, under
        // timings.drain.
        auto got = inputs.recv_for(audio_ended ? timings.drain : timings.event, &cancel);
        switch (got.status) {
            case runtime::RecvStatus::timed_out: return unexpected(ProviderError::timeout());
            case runtime::RecvStatus::cancelled: return unexpected(cancelled());
            // The socket's reader holds a sender as long as the socket lives.
            case runtime::RecvStatus::closed: return unexpected(ProviderError::network("the connection closed early"));
            case runtime::RecvStatus::item: break;
        }
        // An item may have been taken just as the cancel came; this check keeps it from being sent
        // or reported.
        if (cancel.cancelled()) return unexpected(cancelled());
        detail::Input& input = *got.item;

        if (auto* block = std::get_if<std::vector<int16_t>>(&input)) {
            const std::span<const int16_t> all(*block);
            // Cuts a block into pieces within the limit: were it 1000 samples, a block of 2500
            // would go out as 1000, 1000 and 500. An empty block sends nothing.
            for (size_t at = 0; at < all.size(); at += kMaxAppendSamples) {
                const auto piece = all.subspan(at, std::min(kMaxAppendSamples, all.size() - at));
                KELMOR_TRY(send_or_cause(append_message(piece)));
            }
            continue;
        }
        if (std::holds_alternative<detail::AudioEnd>(input)) {
            // From here on hear accepts "transcription.done" as the final text instead of treating
            // it as an error.
            audio_ended = true;
            KELMOR_TRY(send_or_cause(json::dump_compact(Json{{"type", "input_audio.flush"}})));
            KELMOR_TRY(send_or_cause(json::dump_compact(Json{{"type", "input_audio.end"}})));
            continue;
        }

        // The two other kinds of input were handled above, so what remains is a message or a read
        // error from the socket.
        const auto& incoming = std::get<Result<ws::Message, ws::WsError>>(input);
        KELMOR_ASSIGN_OR_RETURN(std::optional<Json> event, event_of(incoming, key));
        if (!event) continue;
        KELMOR_ASSIGN_OR_RETURN(const Heard heard, hear(*event, audio_ended, so_far, key));
        // The watcher gets the whole text so far, not the addition: after "Hel" and "lo" it is
        // called with "Hel" and then "Hello". It is called on the task's side, not by the thread
        // that pushes audio.
        if (heard == Heard::grew) on_text(so_far);
        if (heard == Heard::done) {
            // Bounded, so that a dropped session cannot linger on a peer
            // that never answers the Close.
            ignore_error(socket.close(timings.close), "the final text has arrived; the close is a courtesy");
            return so_far;
        }
    }
}

Result<Json, ProviderError> read_event(std::string_view message, std::string_view key) {
    auto parsed = json::parse_strict(message);
    if (!parsed) return unexpected(providers::http::unreadable_answer(parsed.error().message(), key));
    return std::move(parsed->value);
}

// text is both input and output: a delta is appended to it, and the final event replaces it.
// Events of other types leave it alone, so an unknown one does not end the session.
Result<Heard, ProviderError> hear(const Json& event, bool audio_ended, std::string& text, std::string_view key) {
    const std::string_view type = type_of(event);
    if (type == "error") return unexpected(event_error(event, key));
    if (type == "transcription.text.delta") {
        if (const std::string* t = json::text_member(event, "text")) text += *t;
        return Heard::grew;
    }
    if (type != "transcription.done") return Heard::nothing;
    // Audio still to be sent would be missing from such a text, so it is refused rather than
    // returned as complete.
    if (!audio_ended) return unexpected(ProviderError::bad_answer("the transcription ended before the audio"));
    const std::string* t = json::text_member(event, "text");
    // The final event's own text wins over the gathered deltas; without one, deltas " Hello" and "
    // world" give "Hello world". The new string is complete before text is overwritten, so trim
    // may work on text itself.
    text = std::string(text::trim(t ? *t : text));
    return Heard::done;
}

LiveSession::LiveSession(runtime::Sender<detail::Input> sender, runtime::Task<Result<std::string, ProviderError>> task,
                         ws::Socket::Aborter aborter, Wait finish_wait)
    : sender_(std::move(sender)), task_(std::move(task)), aborter_(std::move(aborter)), finish_wait_(finish_wait) {}

LiveSession& LiveSession::operator=(LiveSession&& other) noexcept {
    if (this != &other) {
        // The session being replaced gets its end mark first, so its task does not go on expecting
        // audio. The self-check above keeps a session from ending its own audio.
        end_audio();
        resampler_ = std::exchange(other.resampler_, std::nullopt);
        sender_ = std::exchange(other.sender_, std::nullopt);
        task_ = std::move(other.task_);
        aborter_ = std::move(other.aborter_);
        finish_wait_ = other.finish_wait_;
    }
    return *this;
}

// A moved-from optional would still count as holding a value, so exchange empties it; otherwise
// the old object's destructor would try to send an end mark through a sender it no longer has.
LiveSession::LiveSession(LiveSession&& other) noexcept
    : resampler_(std::exchange(other.resampler_, std::nullopt)),
      sender_(std::exchange(other.sender_, std::nullopt)),
      task_(std::move(other.task_)),
      aborter_(std::move(other.aborter_)),
      finish_wait_(other.finish_wait_) {}

// After finish, cancel or a move the sender is gone and this does nothing; otherwise it queues the
// end mark, without waiting for the text.
LiveSession::~LiveSession() { end_audio(); }

Result<LiveSession, ProviderError> LiveSession::start(std::string_view base, std::string_view key, PartialText on_text,
                                                      const LiveTimings& timings) {
    // The client checks the address first and then the header, so a bad
    // address is a network error even when the key is bad too.
    ws::Request request{realtime_url(base), {{"authorization", "Bearer " + std::string(key)}}};
    auto connected = ws::Socket::connect(request, timings.connect);
    if (!connected) {
        switch (connected.error().kind()) {
            case ws::WsError::Kind::bad_address: return unexpected(ProviderError::network(connected.error().message()));
            // The key is the only variable part of the only header given, so a header that cannot
            // be sent means an unusable key.
            case ws::WsError::Kind::bad_header: return unexpected(ProviderError::invalid_key());
            default: return unexpected(handshake_error(connected.error(), key));
        }
    }
    ws::Socket socket = std::move(*connected);

    // The session is ready once the server confirms the settings: "session.created" is answered
    // with them, "session.updated" ends the loop, and other events are passed over. No audio can
    // be queued before that, as the caller has no session yet.
    for (;;) {
        KELMOR_ASSIGN_OR_RETURN(Json event, next_event(socket, key, timings.event));
        const std::string_view type = type_of(event);
        if (type == "error") return unexpected(event_error(event, key));
        // Qualified because plain send would name the member function that queues audio.
        if (type == "session.created") KELMOR_TRY(live::send(socket, session_update(), timings.send));
        else if (type == "session.updated") break;
    }

    auto [sender, receiver] = runtime::channel<detail::Input>();
    // From here on messages reach run through the channel, so next_event is no longer used on this
    // socket. The reader has its own copy of the sender, beside the one the session keeps.
    socket.read_into([events = sender](Result<ws::Message, ws::WsError> incoming) {
        ignore_error(events.send(std::move(incoming)), "the task has ended and no longer listens");
    });
    // Taken before the socket moves into the task, so that stop can still reach the connection
    // from outside.
    ws::Socket::Aborter aborter = socket.aborter();
    // The key and timings are copied into the task, since it outlives this call and the caller's
    // views may not.
    auto task = runtime::spawn([socket = std::move(socket), receiver = std::move(receiver), key = std::string(key),
                                on_text = std::move(on_text), timings](const runtime::CancelToken& cancel) mutable {
        return run(std::move(socket), std::move(receiver), std::move(key), std::move(on_text), timings, cancel);
    });
    return LiveSession(std::move(sender), std::move(task), std::move(aborter), timings.finish);
}

void LiveSession::push(std::span<const float> samples, uint32_t rate) {
    if (samples.empty() || !sender_) return;
    // The first block that is not empty fixes the input rate for the session; later rates are not
    // looked at, so a caller must keep to one. The resampler stays between calls so that blocks
    // join up.
    if (!resampler_) resampler_.emplace(rate, 16000);
    const std::vector<float> ready = resampler_->push(samples);
    send(ready);
}

void LiveSession::send(std::span<const float> samples) {
    if (samples.empty() || !sender_) return;
    ignore_error(sender_->send(detail::Input(to_pcm16(samples))), "the task has ended; the audio is not needed");
}

// Sends the mark at most once, since the sender is dropped afterwards. The mark is needed because
// the reader still holds a sender, so dropping this one alone would not tell run that the audio is
// over.
void LiveSession::end_audio() {
    if (!sender_) return;
    ignore_error(sender_->send(detail::Input(detail::AudioEnd{})), "the task has ended already");
    sender_.reset();
}

void LiveSession::stop() {
    // The cancel comes first, so that when the abort wakes run its own check already sees the
    // session as cancelled. The abort is for a socket operation in progress, which is not given
    // the cancel token.
    if (task_.valid()) task_.cancel();
    aborter_.abort();
}

Result<std::string, ProviderError> LiveSession::finish() && {
    // The resampler's last samples must go before end_audio, because send drops everything once
    // the sender is gone.
    if (resampler_) {
        const std::vector<float> rest = resampler_->finish();
        resampler_.reset();
        send(rest);
    }
    end_audio();
    // Three outcomes are told apart: the wait ran out, the task itself failed, or run gave its
    // result, which is passed on unchanged. After a timeout the task is stopped, since nobody will
    // take its text.
    auto done = task_.join_for(finish_wait_);
    if (!done) {
        stop();
        return unexpected(ProviderError::timeout());
    }
    if (!*done) return unexpected(ProviderError::network(done->error().message()));
    return std::move(**done);
}

// Does not wait for the task to end. With the sender emptied, the destructor queues no end mark
// either.
void LiveSession::cancel() && {
    stop();
    // No end of audio: a cancelled session sends nothing more.
    sender_.reset();
    resampler_.reset();
}

}  // namespace kelmor::live
