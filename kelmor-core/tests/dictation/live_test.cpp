/*
 * Runs live dictation sessions against a scripted WebSocket server and checks both the result the
 * caller gets and the frames the server received. A typical test scripts the server's replies,
 * starts a session, sends audio, consumes the session with finish or cancel, then reads the
 * recorded frames. The script has to be in place before start, because start itself waits for the
 * set-up events. The session works on a task of its own, so tests wait for the connection to
 * close, for a frame to arrive or for the callback to be destroyed before they judge what was
 * sent. The default waits, the URL building and the sample conversion are checked without a
 * server.
 */
#include "dictation/live.h"

#include "audio/resample.h"
#include "base/base64.h"
#include "base/text.h"
#include "support/matchers.h"
#include "support/test_ca.h"
#include "support/ws_fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace kelmor::live {
namespace {

using kelmor::testing::WsAction;
using kelmor::testing::WsFakeServer;
using kelmor::testing::WsFrame;
using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Several tests plant this key in text the server sends and expect it back as "***", so it must
// stay a valid header value and must not occur by chance in other expected texts.
constexpr std::string_view kKey = "sk-live-0123456789";

// Waits that only keep a broken test from hanging: a busy machine must never
// reach them.
LiveTimings quick() {
    LiveTimings t;
    t.connect = 10s;
    t.event = 10s;
    t.drain = 10s;
    t.send = 10s;
    t.finish = 20s;
    t.close = 5s;
    return t;
}

// Waits that the tests of the waits themselves run out.
LiveTimings short_waits() {
    LiveTimings t = quick();
    // The drain wait has to stay well below finish: silence after the end of the audio then ends
    // at 300 ms, while events that keep arriving carry the session on to the 1500 ms limit. The
    // two timeout tests tell the limits apart by that gap.
    t.drain = 300ms;
    t.finish = 1500ms;
    t.close = 300ms;
    return t;
}

// Builds an event with nothing but its type, which is enough for the set-up replies and for events
// whose content does not matter.
std::string event(std::string_view type) { return json::dump_compact(Json{{"type", type}}); }
std::string delta(std::string_view text) {
    return json::dump_compact(Json{{"type", "transcription.text.delta"}, {"text", text}});
}
// Without a "text" field the session falls back on the text it joined from the deltas, which is
// empty if there were none.
std::string done() { return event("transcription.done"); }
// A text given here takes the place of the joined deltas and comes back from finish with its outer
// spaces trimmed.
std::string done(std::string_view text) {
    return json::dump_compact(Json{{"type", "transcription.done"}, {"text", text}});
}

// Set-up as the service does it: "session.created" on open, then
// "session.updated" for the announced format.
void serve_setup(WsFakeServer& server) {
    // The second reply hangs on "session.update" instead of following at once, so start succeeds
    // only if the client really announces its format after "session.created".
    server.on_open({WsAction::text(event("session.created"))});
    server.on_message("session.update", {WsAction::text(event("session.updated"))});
}

std::string base_of(const WsFakeServer& server) { return server.http_url() + "/v1"; }

// Records each partial text the session reports. The callback holds a pointer to this object, so
// the object must outlive the session; tests declare it first. The mutex is there because the
// callback runs on the session's task while the test reads.
class Texts {
public:
    PartialText callback() {
        return [this](std::string_view text) {
            // The view is copied into an owned string, since it need not stay valid after the
            // callback returns.
            std::lock_guard lock(mutex_);
            seen_.emplace_back(text);
        };
    }
    // Returns a copy made under the lock, so the caller compares a fixed snapshot even if another
    // partial text comes in.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The PCM bytes of every "input_audio.append" the server received.
std::vector<std::string> appended(const WsFakeServer& server) {
    // One entry is kept per message instead of one joined buffer, so that tests can also check
    // where the audio was split.
    std::vector<std::string> out;
    for (const auto& f : server.frames()) {
        // The recorded frames include the set-up, flush, end and Close frames, which carry no
        // audio to decode.
        if (f.type() != "input_audio.append") continue;
        const auto j = Json::parse(f.data);
        const auto bytes = base64::decode(j.at("audio").get<std::string>());
        EXPECT_TRUE(bytes.has_value());
        out.emplace_back(bytes->begin(), bytes->end());
    }
    return out;
}

// Rebuilds samples from little-endian byte pairs. Each piece is decoded on its own, so a sample
// split across two messages would not be put back together and the comparison with the expected
// samples would fail.
std::vector<int16_t> samples_of(const std::vector<std::string>& pieces) {
    std::vector<int16_t> out;
    for (const auto& p : pieces) {
        // Written as i + 1 < size because size - 1 would wrap around for an empty piece. A single
        // byte left at the end is not read.
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
            // The cast to an unsigned byte comes first because char may be signed: 0xff would
            // otherwise widen to -1 and overwrite the high byte in the OR below.
            const auto lo = static_cast<uint8_t>(p[i]);
            const auto hi = static_cast<uint8_t>(p[i + 1]);
            // Example: the bytes 0x01 and 0xc0 give 0xc001, which is 49153 unsigned and -16383 as
            // a signed sample.
            out.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
        }
    }
    return out;
}

// Polls every 5 ms for state that another thread changes. It returns as soon as the condition
// holds, so the limit costs time only when the test is about to fail.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

// The other tests start from quick(), which overrides each of these six values, so a changed
// default would show up only here.
TEST(LiveTimings, ThirtySecondWaitsFifteenToFinishFiveToDrainAndCloseUnlessGiven) {
    const LiveTimings t;
    EXPECT_EQ(t.connect, 30s);
    EXPECT_EQ(t.event, 30s);
    EXPECT_EQ(t.send, 30s);
    EXPECT_EQ(t.finish, 15s);
    EXPECT_EQ(t.drain, 5s);
    EXPECT_EQ(t.close, 5s);
}

TEST(RealtimeUrl, SchemesAndTrailingSlashes) {
    const std::string path = "/audio/transcriptions/realtime?model=voxtral-mini-transcribe-realtime-2602";
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com/v1", "wss://api.example.com/v1" + path},
        {"https://api.example.com/v1///", "wss://api.example.com/v1" + path},
        {"http://127.0.0.1:8080/v1/", "ws://127.0.0.1:8080/v1" + path},
        {"ftp://host/v1", "ftp://host/v1" + path},
        {"HTTPS://host/v1", "HTTPS://host/v1" + path},
    };
    for (const auto& [base, want] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(realtime_url(base), want);
    }
}

TEST(ToPcm16, ClampsThenTruncatesTowardsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {1.5f, -2.0f, 0.99999f, 1.0f, -1.0f, 0.5f, -0.5f, nan, 0.0f, 1e-5f, -1e-5f};
    // The scale is 32767 on both sides, so -2.0 clamps to -1.0 and gives -32767; -32768 is not
    // produced. Truncation shows in 0.99999, which scales to about 32766.67 and becomes 32766, and
    // in -0.5, which scales to -16383.5 and becomes -16383. NaN becomes silence.
    const std::vector<int16_t> want = {32767, -32767, 32766, 32767, -32767, 16383, -16383, 0, 0, 0, 0};
    EXPECT_EQ(to_pcm16(in), want);
}

// Follows one session from handshake to Close, once with a bare "done" and once with a "done" that
// carries its own text. The deltas are the same in both, so the differing results show which text
// wins.
TEST(LiveSession, StreamsAudioAndReturnsTheFinalText) {
    struct Case {
        std::string done;
        std::string want;
    };
    const Case cases[] = {
        {done(), "Hello world"},
        {done(" Hello, world. "), "Hello, world."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done);
        WsFakeServer server;
        serve_setup(server);
        // The deltas are held until the audio has ended, so the partial texts can only arrive
        // while finish is waiting for the answer.
        server.on_message("input_audio.end",
                          {WsAction::text(delta("Hello")), WsAction::text(delta(" world")), WsAction::text(c.done)});
        Texts texts;
        auto session = LiveSession::start(base_of(server), kKey, texts.callback(), quick());
        ASSERT_OK(session);
        session->send(std::vector<float>{0.5f, -0.5f, 1.0f});
        // finish is called on an rvalue and uses the session up; nothing may be sent through it
        // afterwards.
        auto final_text = std::move(*session).finish();
        ASSERT_OK(final_text);
        EXPECT_EQ(*final_text, c.want);
        // The callback gets the whole text so far, not the single delta: " world" arrives as
        // "Hello world". The text of the final event goes to finish only and is not reported as
        // another partial.
        EXPECT_EQ(texts.seen(), (std::vector<std::string>{"Hello", "Hello world"}));

        // The server records frames on its own schedule. Waiting for the close makes sure the last
        // ones are in before they are counted.
        ASSERT_TRUE(server.wait_until_closed(2s));
        const auto hs = server.handshakes();
        ASSERT_EQ(hs.size(), 1u);
        EXPECT_EQ(hs[0].target, "/v1/audio/transcriptions/realtime?model=voxtral-mini-transcribe-realtime-2602");
        EXPECT_EQ(hs[0].header("authorization"), "Bearer " + std::string(kKey));
        EXPECT_EQ(hs[0].header("user-agent"), std::nullopt);

        const auto frames = server.frames();
        // The order is fixed: session.update, one append for the three samples, flush, end, then
        // the Close frame.
        ASSERT_EQ(frames.size(), 5u);
        // The whole serialized text is compared, so a different key order or added whitespace
        // would fail here as well as a changed setting.
        EXPECT_EQ(frames[0].data, R"({"session":{"audio_format":{"encoding":"pcm_s16le","sample_rate":16000},)"
                                  R"("target_streaming_delay_ms":240},"type":"session.update"})");
        // 16383, -16383, 32767 as little-endian bytes.
        EXPECT_EQ(frames[1].data, R"({"audio":")" + base64::encode(std::string_view("\xff\x3f\x01\xc0\xff\x7f", 6)) +
                                      R"(","type":"input_audio.append"})");
        EXPECT_EQ(frames[2].data, R"({"type":"input_audio.flush"})");
        EXPECT_EQ(frames[3].data, R"({"type":"input_audio.end"})");
        EXPECT_EQ(frames[4].kind, WsFrame::Kind::close);
        // The client's Close has no payload, so there is no status code to read.
        EXPECT_EQ(frames[4].close_code, std::nullopt);
    }
}

// A "done" is valid only after the client has ended the audio. Here it comes right behind the
// set-up answer, so start still succeeds and the failure is kept until finish asks for the result.
TEST(LiveSession, DoneBeforeTheAudioEndedFails) {
    WsFakeServer server;
    server.on_open({WsAction::text(event("session.created"))});
    server.on_message("session.update", {WsAction::text(event("session.updated")), WsAction::text(done("early"))});
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, quick());
    ASSERT_OK(session);
    // The audio is still open when the task fails and drops the connection.
    ASSERT_TRUE(server.wait_until_closed(2s));
    EXPECT_ERROR_TEXT(std::move(*session).finish(),
                      "the answer could not be read: the transcription ended before the audio");
}

TEST(LiveSession, ErrorEventsDuringSetUpAndStreaming) {
    const std::string with_key =
        json::dump_compact(Json{{"type", "error"}, {"error", {{"message", "key " + std::string(kKey) + " unknown"}}}});
    // The message is a number and not a text, so the error falls back on a fixed wording.
    const std::string without_message = json::dump_compact(Json{{"type", "error"}, {"error", {{"message", 7}}}});

    {
        SCOPED_TRACE("set-up");
        WsFakeServer server;
        server.on_open({WsAction::text(with_key)});
        EXPECT_ERROR_TEXT(LiveSession::start(
                              base_of(server), kKey, [](std::string_view) {}, quick()),
                          "the provider answered 400: key *** unknown");
    }
    {
        SCOPED_TRACE("streaming");
        WsFakeServer server;
        serve_setup(server);
        // The error answers the first audio message, which puts it after a successful set-up; it
        // therefore surfaces in finish and not in start.
        server.on_message("input_audio.append", {WsAction::text(without_message)});
        auto session = LiveSession::start(
            base_of(server), kKey, [](std::string_view) {}, quick());
        ASSERT_OK(session);
        session->send(std::vector<float>(160, 0.1f));
        // The task must have ended before finish is called. Otherwise finish could get a flush out
        // first, and the frame check below would depend on timing.
        ASSERT_TRUE(server.wait_until_closed(2s));
        EXPECT_ERROR_TEXT(std::move(*session).finish(), "the provider answered 400: Mistral realtime error");
        // The task ended on the error: nothing was flushed.
        EXPECT_EQ(server.types(), (std::vector<std::string>{"session.update", "input_audio.append"}));
    }
}

TEST(LiveSession, ErrorEventMessagesAsPublished) {
    // The service's error detail: {"message": a text or an object, "code": a number}.
    const auto error_event = [](Json message) {
        // The code 4001 travels with every event built here but appears in none of the expected
        // texts, which all report 400.
        return json::dump_compact(
            Json{{"type", "error"}, {"error", {{"message", std::move(message)}, {"code", 4001}}}});
    };
    const std::string key(kKey);
    // A plain text is used as it is, and an object is searched for "message" or "detail". Entries
    // of a detail list become "path: msg", with the path joined by dots, and are joined by "; ":
    // the path ["session", "audio_format", 0] reads session.audio_format.0, and an entry without a
    // path is just its msg. An object that yields no text is shown as compact JSON. The message is
    // cut to 300 characters, not counting the prefix: 400 in, 300 out.
    const std::pair<std::string, std::string> cases[] = {
        {error_event("Invalid audio format"), "the provider answered 400: Invalid audio format"},
        {error_event(Json{{"message", "Session settings are locked for " + key}, {"param", "audio_format"}}),
         "the provider answered 400: Session settings are locked for ***"},
        // The service's validation detail, a text or a list of {"loc", "msg", "type"}.
        {error_event(Json{
             {"detail",
              Json::array({{{"msg", "Field required"}, {"loc", Json::array({"session"})}, {"type", "missing"}}})}}),
         "the provider answered 400: session: Field required"},
        {error_event(Json{{"detail", Json::array({{{"msg", "Input should be 16000"},
                                                   {"loc", Json::array({"session", "audio_format", 0})},
                                                   {"type", "literal_error"},
                                                   {"input", 8000}},
                                                  {{"msg", "Field required"}, {"type", "missing"}}})}}),
         "the provider answered 400: session.audio_format.0: Input should be 16000; Field required"},
        {error_event(Json{{"detail", "Session settings are locked for " + key}}),
         "the provider answered 400: Session settings are locked for ***"},
        {error_event(Json{{"detail", Json::array()}}), R"(the provider answered 400: {"detail":[]})"},
        {error_event(Json{{"message", 7}}), R"(the provider answered 400: {"message":7})"},
        {error_event(std::string(400, 'm')), "the provider answered 400: " + std::string(300, 'm')},
        {error_event(Json{{"message", std::string(400, 'o')}}), "the provider answered 400: " + std::string(300, 'o')},
    };
    for (const auto& [sent, want] : cases) {
        // Two of the events carry 400 repeated characters; 80 are enough to recognise the case in
        // a failure report.
        SCOPED_TRACE(sent.substr(0, 80));
        WsFakeServer server;
        server.on_open({WsAction::text(sent)});
        EXPECT_ERROR_TEXT(LiveSession::start(
                              base_of(server), kKey, [](std::string_view) {}, quick()),
                          want);
    }
}

TEST(LiveSession, RefusedUpgradesAreMappedLikeHttpAnswers) {
    struct Case {
        uint16_t status;
        std::string body;
        std::string want;
    };
    // For 401 the fixed wording stands alone although the body has a message. For 503 the body's
    // message is appended, with the key masked. An empty body, as with 429, leaves the wording
    // without a suffix.
    const Case cases[] = {
        {401, R"({"message":"Unauthorized"})", "the API key was rejected"},
        {429, "", "the provider is busy, try again later"},
        {503, R"({"message":"down for )" + std::string(kKey) + R"("})", "the provider is overloaded: down for ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        WsFakeServer server;
        server.refuse(c.status, c.body);
        EXPECT_ERROR_TEXT(LiveSession::start(
                              base_of(server), kKey, [](std::string_view) {}, quick()),
                          c.want);
    }
}

// A line break in the key would end the Authorization header and begin another one, so such a key
// is turned down before any connection is opened.
TEST(LiveSession, KeyThatIsNotAHeaderValueNeverConnects) {
    WsFakeServer server;
    serve_setup(server);
    EXPECT_ERROR_TEXT(LiveSession::start(
                          base_of(server), "sk-one\r\nX-Evil: 1", [](std::string_view) {}, quick()),
                      "the API key was rejected");
    // The error text alone could also come from a 401 answer; the empty handshake list shows that
    // the server was never contacted.
    EXPECT_TRUE(server.handshakes().empty());
}

TEST(LiveSession, StartFailures) {
    struct Case {
        std::string name;
        std::function<void(WsFakeServer&)> script;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"slow upgrade", [](WsFakeServer& s) { s.delay_upgrade(3s); }, "the provider did not answer in time"},
        {"no session.created", [](WsFakeServer&) {}, "the provider did not answer in time"},
        {"no session.updated", [](WsFakeServer& s) { s.on_open({WsAction::text(event("session.created"))}); },
         "the provider did not answer in time"},
        {"not JSON", [](WsFakeServer& s) { s.on_open({WsAction::text("<html>")}); },
         "the answer could not be read: "},
        {"closed", [](WsFakeServer& s) { s.on_open({WsAction::close("policy")}); },
         "the provider closed the connection with code 1000: policy"},
        {"closed with a code of its own", [](WsFakeServer& s) { s.on_open({WsAction::close_with(1008, "policy")}); },
         "the provider closed the connection with code 1008: policy"},
    };
    // clang-format on
    LiveTimings t = quick();
    // Both waits are run out on purpose. The 3 s upgrade delay exceeds connect, and each missing
    // set-up event exceeds event, so those cases take about a second each.
    t.connect = 1s;
    t.event = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsFakeServer server;
        c.script(server);
        auto session = LiveSession::start(
            base_of(server), kKey, [](std::string_view) {}, t);
        ASSERT_FALSE(session);
        // Only the beginning is compared, because after "could not be read: " comes the JSON
        // reader's own wording, which is not pinned here.
        EXPECT_EQ(session.error().message().substr(0, c.want.size()), c.want) << session.error().message();
    }
    // An address the client cannot use is a network error with its text.
    EXPECT_ERROR_TEXT(LiveSession::start(
                          "ftp://host/v1", kKey, [](std::string_view) {}, t),
                      "the provider could not be reached: invalid WebSocket address: unsupported scheme \"ftp\"");
}

TEST(LiveSession, SilenceAfterTheEndTimesOutAfterTheDrainWait) {
    WsFakeServer server;
    serve_setup(server);
    // finish's own limit minutes away: the drain wait ends it.
    LiveTimings t = short_waits();
    t.finish = 10min;
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, t);
    ASSERT_OK(session);
    const auto start = Clock::now();
    EXPECT_ERROR_TEXT(std::move(*session).finish(), "the provider did not answer in time");
    const auto took = Clock::now() - start;
    // The lower bound sits 50 ms under the 300 ms drain wait to leave room for timing differences.
    EXPECT_GE(took, 250ms);
    // Five minutes is far beyond the drain wait, so a slow machine passes, yet below the 10 minute
    // finish limit, so passing means the drain wait ended the session.
    EXPECT_LT(took, 5min);
}

TEST(LiveSession, EventsWithoutDoneEndAtTheFinishLimit) {
    WsFakeServer server;
    serve_setup(server);
    // An event every 50 ms never leaves the 300 ms of silence that would end the drain wait, so
    // only the overall finish limit can stop this session.
    server.on_message("input_audio.end", {WsAction::every(50ms, event("transcription.segment"))});
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, short_waits());
    ASSERT_OK(session);
    const auto start = Clock::now();
    EXPECT_ERROR_TEXT(std::move(*session).finish(), "the provider did not answer in time");
    // Just under the 1500 ms finish limit and far over the 300 ms drain wait, which shows that the
    // arriving events kept the drain wait from running out.
    EXPECT_GE(Clock::now() - start, 1400ms);
    // Stopping the task drops the connection without a Close.
    ASSERT_TRUE(server.wait_until_closed(2s));
    for (const auto& f : server.frames()) EXPECT_NE(f.kind, WsFrame::Kind::close);
}

TEST(LiveSession, LargeBlocksAreSplitIntoMessagesOfAtMost245760Bytes) {
    WsFakeServer server;
    serve_setup(server);
    server.on_message("input_audio.end", {WsAction::text(done("ok"))});
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, quick());
    ASSERT_OK(session);
    // 200,000 samples make 400,000 bytes. The first message takes 245,760 bytes, or 122,880
    // samples, and the second the remaining 154,240.
    std::vector<float> block(200'000, 0.25f);
    block[0] = 1.5f;
    // This is the first sample of the second message. Together with the out-of-range sample at
    // index 0 it shows that clamping works at the start of both pieces.
    block[122'880] = -2.0f;
    session->send(block);
    ASSERT_OK(std::move(*session).finish());

    const auto pieces = appended(server);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 245'760u);
    EXPECT_EQ(pieces[1].size(), 154'240u);
    const auto pcm = samples_of(pieces);
    EXPECT_EQ(pcm, to_pcm16(block));
}

TEST(LiveSession, PushResamplesAcrossBlocksAndFinishFlushesTheRest) {
    WsFakeServer server;
    serve_setup(server);
    server.on_message("input_audio.end", {WsAction::text(done())});
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, quick());
    ASSERT_OK(session);
    // 4810 samples are ten blocks of 480 and a last one of 10, so the input ends on a partial
    // block and its length is not a multiple of the 3:1 rate ratio.
    std::vector<float> audio(4810);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    for (size_t at = 0; at < audio.size(); at += 480) {
        // At offset 4800 only 10 samples are left, and subspan must not reach past the end of the
        // buffer.
        const size_t n = std::min<size_t>(480, audio.size() - at);
        // Only the first push's rate counts.
        session->push(std::span<const float>(audio).subspan(at, n), at == 0 ? 48000 : 8000);
    }
    auto final_text = std::move(*session).finish();
    ASSERT_OK(final_text);
    // A bare "done" with no deltas before it is a successful empty transcription, not an error.
    EXPECT_EQ(*final_text, "");
    // The streamed result must equal resampling the whole signal in one go. That holds only if the
    // resampler keeps its state between pushes and finish sends what is still held back.
    EXPECT_EQ(samples_of(appended(server)), to_pcm16(audio::resample(audio, 48000, 16000)));
}

TEST(LiveSession, CancelSendsNothingMore) {
    WsFakeServer server;
    serve_setup(server);
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, quick());
    ASSERT_OK(session);
    session->send(std::vector<float>(1600, 0.1f));
    // Waits until the set-up message and the audio have both arrived. Cancelling earlier could
    // drop the queued audio and make the list of types below vary from run to run.
    ASSERT_TRUE(wait_for([&] { return server.types().size() == 2; }));
    // Unlike finish, cancel sends no flush, no end and no Close frame; the connection is simply
    // dropped.
    std::move(*session).cancel();
    ASSERT_TRUE(server.wait_until_closed(2s));
    EXPECT_EQ(server.types(), (std::vector<std::string>{"session.update", "input_audio.append"}));
    for (const auto& f : server.frames()) EXPECT_NE(f.kind, WsFrame::Kind::close);
}

TEST(LiveSession, TheServerEndingTheConnection) {
    struct Case {
        WsAction action;
        std::string want;
    };
    const Case cases[] = {
        {WsAction::close("going away"), "the provider closed the connection with code 1000: going away"},
        {WsAction::close_with(1011, "internal error"),
         "the provider closed the connection with code 1011: internal error"},
        {WsAction::close_with(4001, ""), "the provider closed the connection with code 4001"},
        {WsAction::close_without_payload(), "the provider closed the connection without a code"},
        // A reason is the service's text: masked like its messages.
        {WsAction::close_with(1008, "key " + std::string(kKey) + " refused"),
         "the provider closed the connection with code 1008: key *** refused"},
        {WsAction::drop(), "the provider could not be reached: the connection closed early"},
        {WsAction::text("{not json"), "the answer could not be read: "},
        // The reader quotes what it read: masked and cut like a provider's message.
        {WsAction::text(R"({"type":"echo )" + std::string(kKey)), "the answer could not be read: "},
        {WsAction::text("\"" + std::string(100'000, 'x')), "the answer could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        WsFakeServer server;
        serve_setup(server);
        // The ending is triggered by the first audio message, so start has already succeeded and
        // the reason can only be reported by finish.
        server.on_message("input_audio.append", {c.action});
        // The task owns the callback, so the callback's end is the task's.
        auto alive = std::make_shared<int>(0);
        // The shared pointer is moved into the callback below and the test keeps only this weak
        // one. It expires when the last copy of the callback is destroyed, which is how the end of
        // the task becomes visible from outside.
        const std::weak_ptr<int> watch = alive;
        auto session = LiveSession::start(
            base_of(server), kKey, [alive = std::move(alive)](std::string_view) {}, quick());
        ASSERT_OK(session);
        session->send(std::vector<float>(160, 0.1f));
        ASSERT_TRUE(wait_for([&] { return watch.expired(); }));
        // The task has ended: more audio goes nowhere and reports nothing.
        session->push(std::vector<float>(480, 0.2f), 48000);
        session->send(std::vector<float>(160, 0.2f));
        auto result = std::move(*session).finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message().substr(0, c.want.size()), c.want);
        // Checked for every case, since the key can come back in a close reason or in the part of
        // the input that the JSON reader quotes.
        EXPECT_EQ(result.error().message().find(kKey), std::string::npos);
        // Matters most for the 100,000-character input: the error text stays at 300 code points or
        // fewer however much the server sent.
        EXPECT_LE(text::count_code_points(result.error().text()), 300u);
        ASSERT_TRUE(server.wait_until_closed(2s));
        // Only the block sent before the ending was received; the push and the send made after it
        // left no trace.
        EXPECT_EQ(appended(server).size(), 1u);
    }
}

// Calls run directly with a hand-filled input queue, because a real session could not guarantee
// that audio is written after the connection has ended. The reason already waiting in the queue
// must be reported, not the failed write.
TEST(LiveRun, AWriteAfterTheStreamEndedReportsWhyItEnded) {
    namespace ws = providers::websocket;
    struct Case {
        std::vector<WsAction> actions;
        std::string want;
    };
    const Case cases[] = {
        {{WsAction::close("going away")}, "the provider closed the connection with code 1000: going away"},
        {{WsAction::drop()}, "the provider could not be reached: the connection closed early"},
        {{WsAction::text(R"({"type":"error","error":{"message":"bad audio"}})"), WsAction::drop()},
         "the provider answered 400: bad audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        WsFakeServer server;
        server.on_open(c.actions);
        // Connecting at socket level skips the session set-up, so the server's scripted actions
        // are the first things the reader sees.
        auto socket = ws::Socket::connect({server.ws_url() + "/v1/audio", {}}, 2s);
        ASSERT_OK(socket);
        // What the reader gets is held back until audio is queued before it,
        // so the task writes to a stream that has already ended.
        std::mutex mutex;
        std::condition_variable ended_cv;
        std::vector<Result<ws::Message, ws::WsError>> held;
        bool ended = false;
        socket->read_into([&](Result<ws::Message, ws::WsError> incoming) {
            std::lock_guard lock(mutex);
            // Must be worked out before the message is moved away on the next line. A failed read
            // is tested first, because then there is no message whose kind could be looked at.
            ended = !incoming || incoming->kind == ws::Message::Kind::close;
            held.push_back(std::move(incoming));
            ended_cv.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // In the third case a text arrives before the drop, so waiting for just any message
            // would be too early; the flag is set only by a Close or a read error.
            ASSERT_TRUE(ended_cv.wait_for(lock, 3s, [&] { return ended; }));
        }
        auto [sender, receiver] = runtime::channel<detail::Input>();
        // Audio goes in ahead of the held messages. That order makes the task try to write before
        // it learns that the stream is over.
        ASSERT_TRUE(sender.send(detail::Input(std::vector<int16_t>(160, 100))));
        // The messages keep their order of arrival, so in the third case the error event is read
        // before the dropped connection and supplies the reported reason.
        for (auto& incoming : held) ASSERT_TRUE(sender.send(detail::Input(std::move(incoming))));
        EXPECT_ERROR_TEXT(run(
                              std::move(*socket), std::move(receiver), std::string(kKey), [](std::string_view) {},
                              quick(), runtime::CancelToken()),
                          c.want);
    }
}

// Leaving scope without finish or cancel still ends the audio properly: flush and end are sent,
// and the task runs on without its session. A server that ignores the Close must not keep that
// task alive.
TEST(LiveSession, DroppedSessionDrainsAndItsCloseIsBounded) {
    WsFakeServer server;
    serve_setup(server);
    // The server stops reading after the final text, so it never answers the Close.
    server.on_message("input_audio.end", {WsAction::text(done("bye")), WsAction::stop_reading()});
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        auto session = LiveSession::start(
            base_of(server), kKey, [alive = std::move(alive)](std::string_view) {}, short_waits());
        ASSERT_OK(session);
        session->send(std::vector<float>(160, 0.1f));
    }
    // The task owns the callback: it is gone once the task has ended, which
    // takes the close wait (300 ms) and not forever.
    const auto dropped = Clock::now();
    EXPECT_TRUE(wait_for([&] { return watch.expired(); }, 2s));
    // The lower bound shows that the task really waited for the Close to be answered; dropping the
    // connection at once would end it well before the 300 ms close wait.
    EXPECT_GE(Clock::now() - dropped, 250ms);
    EXPECT_TRUE(wait_for([&] { return server.types().size() == 4; }));
    EXPECT_EQ(server.types(), (std::vector<std::string>{"session.update", "input_audio.append", "input_audio.flush",
                                                        "input_audio.end"}));
}

TEST(LiveSession, SecureSessionTrustsOnlyTheTestCa) {
    WsFakeServer server(WsFakeServer::Tls::on);
    serve_setup(server);
    server.on_message("input_audio.end", {WsAction::text(done("secure"))});
    {
        auto untrusted = LiveSession::start(
            base_of(server), kKey, [](std::string_view) {}, quick());
        // The server's certificate comes from the test CA, which is not trusted yet, so the
        // session fails during connecting and is reported as a network error.
        ASSERT_FALSE(untrusted);
        EXPECT_EQ(untrusted.error().kind(), ProviderError::Kind::Network);
        EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
            << untrusted.error().message();
    }
    // Has to come after the failed attempt and before the next start. The trust is tied to this
    // object's lifetime, so it lasts until the end of the test and does not reach the others.
    kelmor::testing::ScopedTrustTestCa trust;
    auto session = LiveSession::start(
        base_of(server), kKey, [](std::string_view) {}, quick());
    ASSERT_OK(session);
    auto final_text = std::move(*session).finish();
    ASSERT_OK(final_text);
    EXPECT_EQ(*final_text, "secure");
}

}  // namespace
}  // namespace kelmor::live
