// The reader against the loopback provider fake, playing into the ALSA test
// devices: progress, retries, stop, pause and the cases that leave a
// reading alone.
#include "readaloud/reader.h"

#include "audio/decode.h"
#include "audio/wav.h"
#include "support/alsa_devices.h"
#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/wait.h"
#include "support/ws_fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kelmor::reader {
namespace {

using kelmor::testing::AlsaTestDevices;
using kelmor::testing::FakeReply;
using kelmor::testing::FakeRequest;
using kelmor::testing::FakeSecretStore;
using kelmor::testing::SecretOp;
using kelmor::testing::eventually;
using providers::ProviderError;
using secrets::KeyGroup;
using tts::TtsProviderId;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = Result<ReadOutcome, SpeechError>;

// Short enough for a test, long enough to see the order of events.
ReaderTimings quick_waits() {
    ReaderTimings t;
    // Three waits mean at most four attempts for a part: the first and one after each wait.
    t.retry_waits = {30ms, 60ms, 90ms};
    t.poll = 20ms;
    return t;
}

// Waits that a stop must cut short.
ReaderTimings long_waits() {
    ReaderTimings t;
    // Longer than the 20 s for which the tests wait on a reading, so a stop that failed to cut the
    // wait short would show.
    t.retry_waits = {60s, 60s, 60s};
    t.poll = 20ms;
    return t;
}

FakeReply wav_reply(double seconds) {
    FakeReply r;
    // One channel at 24000 samples a second: 0.1 s makes 2400 samples, and 0 s a valid file
    // without a sample.
    const std::vector<float> samples(static_cast<size_t>(seconds * 24000), 0.25f);
    const auto wav = audio::encode_wav(samples, 24000);
    r.body.assign(wav.begin(), wav.end());
    r.content_type = "audio/wav";
    return r;
}

// A rate limit in the form ElevenLabs gives it; the reader treats it as worth another attempt.
FakeReply busy() { return FakeReply::json(R"({"detail":{"message":"too many"}})", 429); }

// Three paragraphs that do not fit two to a part (2500 characters).
std::string three_parts() {
    // Two of these paragraphs with the blank line between them come to 1300 + 2 + 1300 = 2602
    // characters, over the limit, so each becomes a part of its own.
    return std::string(1300, 'a') + "\n\n" + std::string(1300, 'b') + "\n\n" + std::string(1300, 'c');
}

// Progress is reported on the thread that reads, while the test looks on from its own, hence the
// mutex.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<ReadProgress, size_t>> events;  // with the requests made before it
};

// Members are destroyed in reverse order, so the reader goes before the playback, the store and
// the fake it works with, and the test devices go last. The playback is shared with the reader to
// let a test see whether sound is still queued.
class ReaderAlsa : public ::testing::Test {
protected:
    AlsaTestDevices devices;
    testing::ProviderFake fake;
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    std::shared_ptr<audio::Playback> playback = std::make_shared<audio::Playback>();
    std::unique_ptr<Reader> reader;
    SpeechSettings settings;
    Seen seen;

    void SetUp() override {
        // Two providers have a key. Google has none, which one test relies on, and OpenAI gets its
        // key in use_openai.
        store->put_text(secrets::SecretName::api_key(KeyGroup::ElevenLabs), "el-key");
        store->put_text(secrets::SecretName::api_key(KeyGroup::Mistral), "mi-key");
        settings.provider = TtsProviderId(TtsProviderId::ElevenLabs);
        // Only ElevenLabs has a voice chosen; a reading with Mistral has to look one up first.
        settings.voices = {{"elevenlabs", "v1"}};
        make_reader(quick_waits());
    }

    // Takes the playback the fixture holds at that moment: a test that replaces the playback must
    // call this again afterwards. It must not be called while a reading runs, since that would
    // destroy the reader in use.
    void make_reader(ReaderTimings timings) {
        reader = std::make_unique<Reader>(fake.http(), store, std::move(timings), playback);
    }

    Reader::Progress record() {
        return [this](const ReadProgress& p) {
            std::lock_guard lock(seen.mutex);
            // Storing the number of requests next to the progress lets a test check their order
            // without looking at the clock.
            seen.events.emplace_back(p, fake.request_count());
        };
    }

    // Reads on another thread, so that the test can stop or pause meanwhile. The settings are
    // copied here, before the thread starts, and a test may change its own right after. Consent is
    // given unless a test says otherwise.
    std::future<Outcome> start(std::string text, std::optional<bool> consent = true) {
        return std::async(std::launch::async, [this, text = std::move(text), consent, s = settings] {
            return reader->read(s, consent, text, record());
        });
    }

    // A reading whose one part plays for a long time, queued and playing.
    std::future<Outcome> start_long_reading() {
        // Far longer than the tests take, so the reading ends by being stopped and not by running
        // out of sound.
        fake.reply(wav_reply(30));
        auto reading = start("A long reading.");
        // Both conditions are needed: the request alone would not show that sound has been queued.
        // This is an expectation because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(eventually([&] { return fake.request_count() == 1 && !playback->finished(); }));
        return reading;
    }

    size_t events() {
        std::lock_guard lock(seen.mutex);
        return seen.events.size();
    }

    // Reads with OpenAI over its real-time socket, served by `server`,
    // which sets the session up and answers the request for a response so.
    void use_openai(testing::WsFakeServer& server, std::vector<testing::WsAction> answer,
                    tts::RealtimeTimings realtime) {
        server.on_message("session.update", {testing::WsAction::text(R"({"type":"session.updated"})")});
        server.on_message("response.create", std::move(answer));
        auto endpoints = fake.endpoints();
        // Only OpenAI is moved to the WebSocket server; the other providers stay with the HTTP
        // fake.
        endpoints.openai = server.http_url() + "/v1";
        auto http = providers::Http::create(endpoints);
        ASSERT_OK(http);
        ReaderTimings timings = quick_waits();
        timings.realtime = realtime;
        // The reader from SetUp knows the old endpoints and timings, so it is replaced. It plays
        // into the same playback.
        reader = std::make_unique<Reader>(*http, store, timings, playback);
        store->put_text(secrets::SecretName::api_key(KeyGroup::OpenAi), "sk-o");
        settings.provider = TtsProviderId(TtsProviderId::OpenAi);
    }
};

// The five replies are used up in order: one for part 1, three for part 2 (429, 503, then sound)
// and one for part 3.
TEST_F(ReaderAlsa, ProgressBeforeEachPartAndNotAgainOnRetry) {
    fake.reply(wav_reply(0.1));
    fake.reply(busy());
    fake.reply(FakeReply::json(R"({"error":{"message":"overloaded"}})", 503));
    fake.reply(wav_reply(0.1));
    fake.reply(wav_reply(0.1));
    auto outcome = reader->read(settings, true, "  " + three_parts() + "\n", record());
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Done);
    EXPECT_TRUE(playback->finished());
    // clang-format off
    const std::vector<std::pair<ReadProgress, size_t>> want = {
        {{1, 3}, 0}, {{2, 3}, 1}, {{3, 3}, 4}};
    // Part 2 is announced after one request and part 3 after 1 + 3 = 4. The two retries of part 2
    // add no event of their own.
    EXPECT_EQ(seen.events, want);
    ASSERT_EQ(fake.request_count(), 5u);
    EXPECT_EQ(fake.request(0).header("xi-api-key"), "el-key");
    EXPECT_EQ(fake.request(0).target, "/elevenlabs/v1/text-to-speech/v1?output_format=wav_24000");
    EXPECT_EQ(json::dump_compact(ReadProgress{2, 3}.to_json()), R"({"part":2,"parts":3})");
    // The three parts reached the device.
    reader.reset();
    // The reader was given the same playback, so both pointers have to be let go before the
    // speaker's file is read back.
    playback.reset();
    auto heard = audio::decode_file(devices.speaker());
    ASSERT_OK(heard);
    // Three parts of 0.1 s. Dividing by the rate of the file gives seconds, whatever rate the
    // device runs at.
    EXPECT_NEAR(static_cast<double>(heard->samples.size()) / heard->rate, 0.3, 0.01);
}

TEST_F(ReaderAlsa, APartIsRetriedAfterANetworkFailure) {
    FakeReply cut = wav_reply(0.1);
    // The body breaks off after 100 bytes although the status was good, so the failure shows only
    // while the answer is being read.
    cut.cut_after = 100;
    fake.reply(cut);
    fake.reply(wav_reply(0.1));
    auto outcome = reader->read(settings, true, "Hello.", record());
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Done);
    EXPECT_EQ(fake.request_count(), 2u);
    // One event for two requests: a retry after a broken connection is as silent as one after a
    // rate limit.
    EXPECT_EQ(events(), 1u);
}

TEST_F(ReaderAlsa, APartIsRetriedAfterATimeOut) {
    // OpenAI over its real-time socket, whose first upgrade comes too late.
    testing::WsFakeServer server;
    // Well beyond the 300 ms given below as the first of the real-time limits.
    server.delay_upgrade(10s);
    use_openai(server,
               {testing::WsAction::text(R"({"type":"response.output_audio.delta","delta":"AQA="})"),
                testing::WsAction::text(R"({"type":"response.done","response":{"status":"completed"}})")},
               {300ms, 10s, 10s});

    auto reading = start("Hello.");
    // The delay may be lifted only once the first upgrade has arrived; lifted earlier, that
    // upgrade would succeed and nothing would be retried.
    ASSERT_TRUE(eventually([&] { return server.handshakes().size() == 1; }));
    server.delay_upgrade(0ms);
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    const Outcome outcome = reading.get();
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Done);
    // The upgrade that timed out counts as well, so two handshakes mean one retry.
    EXPECT_EQ(server.handshakes().size(), 2u);
    EXPECT_EQ(events(), 1u);
}

// OpenAI's real-time service refusing by Close is asked once; a Close for
// its own failure, or a server error, is asked again after each wait.
TEST_F(ReaderAlsa, OnlyARealTimeFailureThatMayPassIsTriedAgain) {
    const struct {
        const char* name;
        testing::WsAction answer;
        const char* code;
        // 1 means that the failure was final. 4 means the first attempt and one after each of the
        // three waits.
        size_t connections;
    } cases[] = {
        {"close 1008", testing::WsAction::close_with(1008, "Invalid session"), "closed", 1},
        {"close 4000", testing::WsAction::close_with(4000, ""), "closed", 1},
        {"close 4001", testing::WsAction::close_with(4001, ""), "closed", 1},
        {"close 1000", testing::WsAction::close(""), "closed", 1},
        {"incomplete",
         testing::WsAction::text(R"({"type":"response.done","response":{"status":"incomplete",)"
                                 R"("status_details":{"type":"incomplete","reason":"content_filter"}}})"),
         "incomplete", 1},
        {"close 1011", testing::WsAction::close_with(1011, "Internal error"), "closed", 4},
        {"server error",
         testing::WsAction::text(R"({"type":"error","error":{"type":"server_error","code":null,"message":"x"}})"),
         "overloaded", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so its handshakes are counted from zero.
        testing::WsFakeServer server;
        use_openai(server, {c.answer}, {10s, 10s, 10s});
        auto outcome = reader->read(settings, true, "Hello.", record());
        ASSERT_FALSE(outcome);
        // The code alone does not tell whether a retry took place: 1008 and 1011 both end as
        // "closed". The number of connections does.
        EXPECT_EQ(outcome.error().code(), c.code) << outcome.error().message();
        EXPECT_EQ(server.handshakes().size(), c.connections);
    }
}

// The fourth refusal finds no wait left, so the part fails, and the reading with it.
TEST_F(ReaderAlsa, FourRateLimitsFailThePart) {
    for (int i = 0; i < 4; ++i) fake.reply(busy());
    const auto began = Clock::now();
    auto outcome = reader->read(settings, true, "Hello.", record());
    EXPECT_ERROR_TEXT(outcome, "the provider is busy, try again later");
    EXPECT_EQ(outcome.error().code(), "rateLimited");
    EXPECT_GE(Clock::now() - began, 180ms);  // 30 + 60 + 90 between the four attempts
    EXPECT_EQ(fake.request_count(), 4u);
    EXPECT_EQ(events(), 1u);
}

// Five retries in all, more than the three that a single set of waits would allow for the whole
// reading.
TEST_F(ReaderAlsa, EveryPartHasItsOwnWaits) {
    // Two retries for the first part, then three for the second; a later
    // part that is refused ends the reading at once.
    for (auto r : {busy(), busy(), wav_reply(0.05), busy(), busy(), busy(), wav_reply(0.05)}) fake.reply(r);
    fake.reply(FakeReply::json(R"({"detail":{"message":"bad key"}})", 401));
    auto outcome = reader->read(settings, true, three_parts(), record());
    EXPECT_ERROR_TEXT(outcome, "the API key was rejected");
    // 3 for the first part, 4 for the second and 1 for the third, whose 401 is not worth another
    // attempt.
    EXPECT_EQ(fake.request_count(), 8u);
    // The third part was announced before its request was refused.
    EXPECT_EQ(events(), 3u);
}

TEST_F(ReaderAlsa, StopEndsEveryWaitAtOnce) {
    make_reader(long_waits());
    const struct {
        std::string name;
        // Scripts the fake's reply and may change the settings, as the Mistral case does to bring
        // about a voice lookup.
        std::function<void(testing::ProviderFake&, SpeechSettings&)> script;
        size_t requests_before_stop;
        // None for the voice lookup: it happens before the first part is announced.
        size_t progress_events;
    } cases[] = {
        {"the wait after a rate limit", [](testing::ProviderFake& f, SpeechSettings&) { f.reply(busy()); }, 1, 1},
        {"a synthesis in flight",
         [](testing::ProviderFake& f, SpeechSettings&) {
             FakeReply slow = wav_reply(0.1);
             slow.delay = 60s;
             f.reply(slow);
         },
         1, 1},
        {"the body of a synthesis",
         [](testing::ProviderFake& f, SpeechSettings&) {
             FakeReply held = wav_reply(0.1);
             held.cut_after = 10;
             held.hold = true;
             f.reply(held);
         },
         1, 1},
        {"the Mistral voice lookup",
         [](testing::ProviderFake& f, SpeechSettings& s) {
             s.provider = TtsProviderId(TtsProviderId::Mistral);
             FakeReply slow = FakeReply::json(R"({"items":[{"id":"m"}]})");
             slow.delay = 60s;
             f.reply(slow);
         },
         1, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake serves all the cases and keeps counting, so each one measures from where it
        // starts.
        const size_t before = fake.request_count();
        // No reading is running at this point, so the list can be cleared without the lock.
        seen.events.clear();
        c.script(fake, settings);
        const auto began = Clock::now();
        auto reading = start("Hello there.");
        // Waits until the request has arrived. Stopping sooner could end the reading before it
        // reached the wait under test.
        ASSERT_TRUE(eventually([&] { return fake.request_count() == before + c.requests_before_stop; }));
        // The same reader serves the next case too: a stop ends the current reading, not the
        // reader.
        reader->stop();
        ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
        const Outcome outcome = reading.get();
        ASSERT_OK(outcome);
        // A stop is an outcome, not an error, even if it breaks off a request.
        EXPECT_EQ(*outcome, ReadOutcome::Stopped);
        EXPECT_LT(Clock::now() - began, 30s);  // far from the 60 s it waited for
        EXPECT_EQ(events(), c.progress_events);
        EXPECT_TRUE(playback->finished());
        // Undoes the change of the Mistral case.
        settings.provider = TtsProviderId(TtsProviderId::ElevenLabs);
    }
}

// The first reading is stopped before the key of the second is looked up, so it does not come back
// when that lookup fails. Compare the readings refused further down, which are turned away
// earlier.
TEST_F(ReaderAlsa, ASecondReadingStopsTheFirstEvenWhenItFails) {
    auto first = start_long_reading();
    settings.provider = TtsProviderId(TtsProviderId::Google);  // no Google key is stored
    auto second = reader->read(settings, true, "Another text.", record());
    EXPECT_ERROR_TEXT(second, "no API key is stored for google");
    EXPECT_EQ(second.error().code(), "missingKey");
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    const Outcome outcome = first.get();
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Stopped);
    EXPECT_TRUE(playback->finished());
    // Only the first reading made a request; without a key the second never got that far.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ReaderAlsa, NothingIsQueuedOnceStopReturned) {
    // The part is held in resampling (the device runs at another rate),
    // outside the playback's lock, until the stop has returned.
    std::mutex mutex;
    std::condition_variable cv;
    bool resampling = false;
    bool release = false;
    // The hook blocks the reading thread between the arrival of the audio and its queueing. First
    // it reports that it has got there, then it waits for the release.
    playback = std::make_shared<audio::Playback>([&](std::span<const float> samples, uint32_t from, uint32_t to) {
        {
            std::unique_lock lock(mutex);
            resampling = true;
            cv.notify_all();
            EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return release; }));
        }
        // The real resampling runs after the lock is given up, and returns samples that would be
        // played if the stop were forgotten.
        return audio::resample(samples, from, to);
    });
    // The reader made in SetUp still holds the former playback.
    make_reader(quick_waits());
    fake.reply(wav_reply(0.5));
    auto reading = start("Hello.");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return resampling; }));
    }
    // Has to return while the resampler is held: the release comes only afterwards, so a stop that
    // waited for the part would be stuck until the hook gives up after 20 s.
    reader->stop();
    {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    const Outcome outcome = reading.get();
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Stopped);
    // The late samples were discarded: had they been queued, half a second of sound would still be
    // waiting here.
    EXPECT_TRUE(playback->finished());
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ReaderAlsa, PauseHoldsTheAnswerUntilResume) {
    fake.reply(wav_reply(0.2));
    fake.reply(wav_reply(0.2));
    fake.reply(wav_reply(0.2));
    auto reading = std::async(std::launch::async, [this, s = settings] {
        return reader->read(s, true, three_parts(), [this](const ReadProgress& p) {
            // Pauses from within the progress callback, before the first part is requested, so
            // nothing has been played by then.
            if (p.part == 1) reader->pause();
        });
    });
    // Pausing holds the sound only: the remaining parts are still fetched and queued.
    ASSERT_TRUE(eventually([&] { return fake.request_count() == 3; }));
    // Everything is queued, but paused: more than the audio's length passes
    // without an answer.
    EXPECT_EQ(reading.wait_for(1500ms), std::future_status::timeout);
    // The three parts last 0.6 s together, so unpaused playback would have been over long before
    // the 1.5 s had passed.
    EXPECT_FALSE(playback->finished());
    reader->resume();
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    const Outcome outcome = reading.get();
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, ReadOutcome::Done);
}

// Empty text and missing consent are checked before anything else happens: before the current
// reading is stopped, before a key is read and before a request is made.
TEST_F(ReaderAlsa, RefusedReadingsLeaveTheCurrentOnePlaying) {
    auto current = start_long_reading();
    // The running reading has already fetched its key, so the count starts anew here.
    store->reset_counts();
    EXPECT_ERROR_TEXT(reader->read(settings, true, " \n\t ", record()), "there is no text");
    // No value means that the question is still open, which is an outcome the caller can act on. A
    // refusal, as below, is an error.
    EXPECT_EQ(reader->read(settings, std::nullopt, "Hi.", record()), Outcome(ReadOutcome::NeedsConsent));
    auto declined = reader->read(settings, false, "Hi.", record());
    EXPECT_ERROR_TEXT(declined, "sending to a service is declined");
    EXPECT_EQ(declined.error().code(), "consentDeclined");
    EXPECT_EQ(store->total_calls(), 0u);
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_FALSE(playback->finished());
    EXPECT_EQ(current.wait_for(0ms), std::future_status::timeout);
    // Without this the test would sit through the 30 s of sound, since the future of std::async
    // waits for its thread when it is destroyed.
    reader->stop();
    ASSERT_EQ(current.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(current.get(), Outcome(ReadOutcome::Stopped));
}

// Does not use the fixture, whose devices are configured. The part is fetched first; the missing
// device shows only when the sound is to be queued.
TEST(ReaderWithoutDevice, FailsWhenTheFirstPartIsQueued) {
    AlsaTestDevices devices({.configured = false});
    testing::ProviderFake fake;
    auto store = std::make_shared<FakeSecretStore>();
    store->put_text(secrets::SecretName::api_key(KeyGroup::ElevenLabs), "el-key");
    Reader reader(fake.http(), store, quick_waits());
    fake.reply(wav_reply(0.1));
    SpeechSettings settings;
    settings.provider = TtsProviderId(TtsProviderId::ElevenLabs);
    // A reading may go without a progress callback.
    auto outcome = reader.read(settings, true, "Hello.", nullptr);
    ASSERT_FALSE(outcome);
    // Only the start is fixed; what follows the colon tells why the device could not be opened.
    EXPECT_TRUE(outcome.error().message().starts_with("no output device could be opened: "))
        << outcome.error().message();
    EXPECT_EQ(outcome.error().code(), "playback");
}

// A reading that was not stopped never ends quietly with nothing heard.
TEST(ReaderHeardNothing, EndsWithAnError) {
    // clang-format off
    const struct {
        std::string name;
        AlsaTestDevices::Options devices;
        FakeReply reply;
        std::string message;
        std::string code;
        // The real resampling unless a case puts its own in place, as the last one does to lose
        // all the samples.
        audio::Playback::Resampler resampler = audio::resample;
    } cases[] = {
        // Longer than the device's buffer, which takes the first half second.
        {"a device that refuses every write", {.speaker_full = true}, wav_reply(1.5),
         "the output device refused the sound: Input/output error", "playback"},
        {"an answer without a sample", {}, wav_reply(0), "the model returned no answer", "noAnswer"},
        {"audio that comes to nothing at the device's rate", {}, wav_reply(0.3), "the output device played nothing",
         "playback", [](std::span<const float>, uint32_t, uint32_t) { return std::vector<float>(); }},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up before the playback is made, so that it meets the devices of this case.
        AlsaTestDevices devices(c.devices);
        testing::ProviderFake fake;
        auto store = std::make_shared<FakeSecretStore>();
        store->put_text(secrets::SecretName::api_key(KeyGroup::ElevenLabs), "el-key");
        Reader reader(fake.http(), store, quick_waits(), std::make_shared<audio::Playback>(c.resampler));
        fake.reply(c.reply);
        SpeechSettings settings;
        settings.provider = TtsProviderId(TtsProviderId::ElevenLabs);
        auto outcome = reader.read(settings, true, "Hello.", nullptr);
        // The outcome is read only when the assertion fails, which is when there is one.
        ASSERT_FALSE(outcome) << "the reading ended as " << json::dump_compact(to_json(*outcome));
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_EQ(outcome.error().code(), c.code);
        // One request, though three waits were at hand: neither a fault of the device nor an
        // answer without sound is tried again.
        EXPECT_EQ(fake.request_count(), 1u);
    }
}

}  // namespace
}  // namespace kelmor::reader
