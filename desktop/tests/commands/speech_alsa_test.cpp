// The read-aloud commands on the ALSA test speaker with a scripted provider:
// progress events, the outcome the page gets, stop/pause/resume, and the
// voice lists with their key lookups.
#include "commands/speech.h"

#include "audio/decode.h"
#include "audio/wav.h"
#include "support/alsa_devices.h"
#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace kelmor::desktop::commands {
namespace {

using namespace std::chrono_literals;
using secrets::KeyGroup;
using testing::FakeReply;

// A provider answer holding one WAV of constant 0.25 samples at 24000 Hz; wav_reply(0.1) carries
// 2400 of them. Every sample is non-zero, and the length is the only thing that differs between
// replies.
FakeReply wav_reply(double seconds) {
    FakeReply r;
    const auto wav = audio::encode_wav(std::vector<float>(static_cast<size_t>(seconds * 24000), 0.25f), 24000);
    r.body.assign(wav.begin(), wav.end());
    r.content_type = "audio/wav";
    return r;
}

// Collects what a reading emits. Some tests run the reading on a thread of its own, so both the
// callback and seen() take the mutex.
class Progress {
public:
    // The callback keeps a pointer to this object, so the Progress must outlive any reading that
    // was given it. Event name and payload are joined by a space, which lets a test compare one
    // string for each event.
    Emit emit() {
        return [this](std::string_view event, const platform::JsonText& payload) {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::string(event) + " " + payload.str());
        };
    }
    // Hands out a copy made under the lock, so the caller can compare it while a reading may still
    // be appending.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

class SpeechCommands : public ::testing::Test {
protected:
    // The order matters: the key is in the store first, the services are then made on that store,
    // and provider and consent come last. A test thus starts ready to read with ElevenLabs.
    void SetUp() override {
        store->put_text(secrets::SecretName::api_key(KeyGroup::ElevenLabs), "el-key");
        auto loaded = AppState::load(dir.path() / "settings.json");
        ASSERT_OK(loaded);
        state = std::make_unique<AppState>(std::move(*loaded));
        auto made = Services::create(dir.path() / "data", fake.endpoints(), store);
        ASSERT_OK(made);
        services = std::move(*made);
        reader::ReaderTimings quick;
        quick.retry_waits = {20ms, 20ms, 20ms};
        quick.poll = 20ms;
        // Replaces the reader that create() made with one whose retry waits and poll are 20 ms. It
        // is given the same fake and the same store object, so a key erased later in a test is
        // missing for this reader too.
        services->reader = std::make_shared<reader::Reader>(fake.http(), store, quick);
        // This is a copy; the changed provider takes effect only once replace_settings has put it
        // back.
        auto settings = state->settings();
        settings.speech.provider = tts::TtsProviderId(tts::TtsProviderId::ElevenLabs);
        ASSERT_OK(state->replace_settings(settings));
        ASSERT_OK(state->set_consent(true));
    }

    // Blocks until the reading ends and turns success and failure alike into JSON text, so a test
    // has one string to compare. A test that must act during the reading calls it through
    // std::async.
    std::string read(std::string text) {
        auto outcome = speech_read(*state, *services, text, progress.emit());
        if (!outcome) return to_reply(outcome.error()).str();
        return json::dump_compact(reader::to_json(*outcome));
    }

    // Members are destroyed in reverse order, so the services, with their reader, go before the
    // fake provider and the ALSA devices they use.
    testing::AlsaTestDevices devices;
    testing::TempDir dir;
    testing::ProviderFake fake;
    std::shared_ptr<testing::FakeSecretStore> store = std::make_shared<testing::FakeSecretStore>();
    std::unique_ptr<AppState> state;
    std::unique_ptr<Services> services;
    Progress progress;
};

TEST_F(SpeechCommands, ReadsPartByPartIntoTheSpeaker) {
    for (int i = 0; i < 3; ++i) fake.reply(wav_reply(0.1));
    // Three paragraphs of 1300 letters with two line breaks between them, 3904 characters in all.
    // The expected events show each paragraph going out as a part of its own, which is why three
    // replies are queued.
    const std::string text = std::string(1300, 'a') + "\n\n" + std::string(1300, 'b') + "\n\n" + std::string(1300, 'c');
    EXPECT_EQ(read(text), R"({"kind":"done"})");
    EXPECT_EQ(progress.seen(), (std::vector<std::string>{R"(speech://progress {"part":1,"parts":3})",
                                                         R"(speech://progress {"part":2,"parts":3})",
                                                         R"(speech://progress {"part":3,"parts":3})"}));
    // An ASSERT, because the next check reads request 0 and needs it to exist.
    ASSERT_EQ(fake.request_count(), 3u);
    // The default ElevenLabs voice, as the settings give it.
    EXPECT_TRUE(fake.request(0).target.starts_with("/elevenlabs/v1/text-to-speech/")) << fake.request(0).target;
    services.reset();  // closes the device, which completes the file
    auto heard = audio::decode_file(devices.speaker());
    ASSERT_OK(heard);
    // Three replies of 0.1 s make 0.3 s. Dividing by the file's own rate keeps the check free of
    // the rate the device ran at, and a lost or repeated part would be off by 0.1 s, ten times the
    // tolerance.
    EXPECT_NEAR(static_cast<double>(heard->samples.size()) / heard->rate, 0.3, 0.01);
}

TEST_F(SpeechCommands, ErrorsAndConsentReachThePageAsSpeechErrors) {
    // Text of nothing but blanks and line breaks counts as empty, even with consent and key in
    // place.
    EXPECT_EQ(read(" \n "), R"({"code":"emptyText","kind":"speech","message":"there is no text"})");
    // Consent has three states: no answer yet gives the outcome needsConsent, which is not a
    // speech error, while false gives the error consentDeclined.
    ASSERT_OK(state->set_consent(std::nullopt));
    EXPECT_EQ(read("Hello."), R"({"kind":"needsConsent"})");
    ASSERT_OK(state->set_consent(false));
    EXPECT_EQ(read("Hello."),
              R"({"code":"consentDeclined","kind":"speech","message":"sending to a service is declined"})");
    // Consent is given again so that the missing key is what stops the next reading.
    ASSERT_OK(state->set_consent(true));
    store->erase(secrets::SecretName::api_key(KeyGroup::ElevenLabs));
    EXPECT_EQ(
        read("Hello."),
        R"({"code":"missingKey","group":"elevenlabs","kind":"speech","message":"no API key is stored for elevenlabs"})");
    // All four readings ended before anything was sent and before the first progress event.
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(progress.seen().empty());
}

TEST_F(SpeechCommands, PauseThenStopThenANewReadingPlaysUnpaused) {
    // Nothing playing: each answers null and changes nothing.
    EXPECT_OK(speech_stop(*services));
    EXPECT_OK(speech_pause(*services));
    EXPECT_OK(speech_resume(*services));

    // A long sound, so that the pause and the stop still find a reading to act on.
    fake.reply(wav_reply(30));
    // A future from std::async waits in its destructor, so even when an ASSERT below leaves the
    // test early, the reading must end before the fixture is torn down.
    auto first = std::async(std::launch::async, [&] { return read("A long text."); });
    // Without this wait the pause could come before the reading has begun and, like the calls
    // above, change nothing.
    ASSERT_TRUE(testing::eventually([&] { return fake.request_count() == 1; }));
    ASSERT_OK(speech_pause(*services));
    // The stop comes with no resume before it: a paused reading has to end as stopped all the
    // same.
    ASSERT_OK(speech_stop(*services));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), R"({"kind":"stopped"})");

    // A paused output would hold this reading's answer for ever.
    fake.reply(wav_reply(0.1));
    EXPECT_EQ(read("Short."), R"({"kind":"done"})");
}

// The same commands playing through a private sound server.
class SpeechOnASoundServer : public SpeechCommands {
protected:
    // The server runs and its speaker is being drained before the base makes the services. On a
    // skip the base's SetUp is not reached and the pointers stay empty, which the resets in
    // TearDown allow.
    void SetUp() override {
        if (auto why = testing::SoundServer::unavailable()) GTEST_SKIP() << "no sound server test here: " << *why;
        server = std::make_unique<testing::SoundServer>();
        auto failed = server->start();
        ASSERT_FALSE(failed) << *failed;
        speaker = std::make_unique<testing::FifoDrainer>(server->speaker_fd(), 48000 * 2 * 2 * 2);
        SpeechCommands::SetUp();
    }
    // The base class's members outlive this class's, so without the explicit reset the services
    // would be destroyed after the server. The drainer reads a descriptor obtained from the server
    // and therefore also goes first.
    void TearDown() override {
        services.reset();  // its player before the server it plays to
        speaker.reset();
    }

    std::unique_ptr<testing::SoundServer> server;
    std::unique_ptr<testing::FifoDrainer> speaker;
};

TEST_F(SpeechOnASoundServer, AReadingWhoseServerDiesEndsWithThePlaybackErrorAndQuitIsPrompt) {
    fake.reply(wav_reply(30));
    auto reading = std::async(std::launch::async, [&] { return read("A long text."); });
    // Sound reaches the speaker, then its server goes.
    ASSERT_TRUE(testing::eventually([&] { return speaker->bytes().size() > 48000 * 2 * 2; }));
    server->kill_server();
    // The bound is shorter than the 30 s of sound, so the reading has to end because of the lost
    // server and not by reaching its end.
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the reading does not end";
    EXPECT_EQ(reading.get(), R"({"code":"playbackNoSoundServer","kind":"speech",)"
                             R"("message":"the output device refused the sound: the sound server is not running"})");
    // What Quit does: the services go, with the reader and its player.
    auto gone = std::async(std::launch::async, [&] { services.reset(); });
    // If the reset hung, this would record the failure, but the future's destructor would still
    // wait for it at the end of the test.
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "ending waits for the device";
}

// Both readings use the same services and reader, so the second one has to reach the new server
// without anything being rebuilt on the program's side.
TEST_F(SpeechOnASoundServer, AReadingAfterTheServerRestartedPlays) {
    fake.reply(wav_reply(0.2));
    EXPECT_EQ(read("Short."), R"({"kind":"done"})");
    auto failed = server->start();  // the running server is ended first, as by a restart
    ASSERT_FALSE(failed) << *failed;
    fake.reply(wav_reply(0.2));
    EXPECT_EQ(read("Short."), R"({"kind":"done"})");
}

// A PulseAudio server that hangs holds its plugin's open: the reading gives
// up within the open's bound, and the page gets the code that says to
// restart the server, with nothing of the core's English under it.
TEST_F(SpeechCommands, AReadingOnAHungServerSaysTheServerDoesNotAnswer) {
    using Kind = testing::SoundServer::Kind;
    // This test needs PulseAudio in particular and uses the plain fixture, whose services were
    // made before this server started; it therefore checks and skips for itself.
    if (auto why = testing::SoundServer::unavailable(Kind::PulseAudio))
        GTEST_SKIP() << "no PulseAudio test here: " << *why;
    auto server = std::make_unique<testing::SoundServer>(Kind::PulseAudio);
    auto failed = server->start();
    ASSERT_FALSE(failed) << *failed;
    server->hang();
    fake.reply(wav_reply(0.2));
    const std::string reading = read("Short.");
    // The server answers again before the services go, so that ending the player does not meet a
    // hung server. The result is compared only after that.
    server->resume();
    services.reset();  // its player before the server it plays to
    EXPECT_EQ(reading, R"({"code":"playbackNoAnswer","kind":"speech",)"
                       R"("message":"no output device could be opened: the sound server does not answer"})");
}

TEST_F(SpeechCommands, VoiceListsNeedTheGroupsKey) {
    // SetUp stores only the ElevenLabs key, so both providers here lack theirs. Gemini's key
    // belongs to the group google. Despite its name, want_start is the whole reply and is compared
    // for equality; its kind is dictation, where a failed reading has speech.
    const struct {
        tts::TtsProviderId provider;
        std::string want_start;
    } missing[] = {
        {tts::TtsProviderId::OpenAi,
         R"({"code":"missingKey","group":"openai","kind":"dictation","message":"no API key is stored for openai"})"},
        {tts::TtsProviderId::Gemini,
         R"({"code":"missingKey","group":"google","kind":"dictation","message":"no API key is stored for google"})"},
    };
    for (const auto& c : missing) {
        auto voices = tts_voices(*services, c.provider);
        ASSERT_FALSE(voices);
        EXPECT_EQ(to_reply(voices.error()).str(), c.want_start);
    }
    store->put_text(secrets::SecretName::api_key(KeyGroup::OpenAi), "sk-o");
    auto openai = tts_voices(*services, tts::TtsProviderId::OpenAi);
    ASSERT_OK(openai);
    ASSERT_EQ(openai->size(), 10u);
    EXPECT_EQ(openai->front().id, "alloy");
    // The OpenAI list needs a stored key but no request: the ten voices came without asking the
    // provider, and so did the two refusals.
    EXPECT_EQ(fake.request_count(), 0u);

    // Valid JSON, but the voice has nothing except a name: the whole list is refused as badAnswer
    // instead of coming back empty.
    fake.reply(FakeReply::json(R"({"voices":[{"name":"x"}]})"));
    auto unreadable = tts_voices(*services, tts::TtsProviderId::ElevenLabs);
    ASSERT_FALSE(unreadable);
    const auto error = unreadable.error().to_json();
    EXPECT_EQ(error["kind"], "dictation");
    EXPECT_EQ(error["code"], "badAnswer");
}

}  // namespace
}  // namespace kelmor::desktop::commands
