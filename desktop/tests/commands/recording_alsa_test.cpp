// A dictation end to end on the test microphone: live text from the scripted
// real-time service while recording, and a recording without live text sent
// to the scripted Mistral service.
#include "commands/dictation.h"

#include "support/alsa_devices.h"
#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kelmor::desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::WsAction;

// Keeps the events a recording emits, so a test can count them by name. They can arrive while the
// test's own thread is counting, so both sides take the mutex.
class Events {
public:
    Emit emit() {
        // The function holds a pointer to this object, which must outlive every caller of it.
        return [this](std::string_view event, const platform::JsonText& payload) {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(std::string(event), payload.str());
        };
    }
    size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(
            std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == event; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

TEST(RecordingAlsa, LiveTextWhileRecordingAndATranscriptWithoutIt) {
    testing::AlsaTestDevices devices;
    // Feeds a tone into the test microphone, so the recorder has samples without any sound
    // hardware.
    testing::FifoFeeder feeder(devices.mic_fd(), testing::sine_s16(440, 0.5, 48000, 30), 1, 48000);
    testing::TempDir dir;
    testing::ProviderFake provider;
    testing::WsFakeServer realtime;
    // The script answers by message: each piece of audio brings another "hello ", and the end of
    // the audio brings the final text. Partial texts therefore keep coming while sound does.
    realtime.on_open({WsAction::text(R"({"type":"session.created"})")});
    realtime.on_message("session.update", {WsAction::text(R"({"type":"session.updated"})")});
    realtime.on_message("input_audio.append",
                        {WsAction::text(R"({"type":"transcription.text.delta","text":"hello "})")});
    realtime.on_message("input_audio.end", {WsAction::text(R"({"type":"transcription.done","text":" hello world "})")});

    auto secrets = std::make_shared<testing::FakeSecretStore>();
    secrets->put_text(secrets::SecretName::api_key(secrets::KeyGroup::Mistral), "sk-mistral");
    auto state = AppState::load(dir.path() / "settings.json");
    ASSERT_OK(state);
    auto services = Services::create(dir.path() / "data", provider.endpoints(), secrets);
    ASSERT_OK(services);
    (*services)->live_service = realtime_service(realtime.http_url() + "/v1");
    Events events;
    const RecordingContext ctx{*state, **services, events.emit()};

    auto settings = state->settings();
    settings.live_transcript = true;
    ASSERT_OK(state->replace_settings(settings));
    // Consent is set before the start. The sound server test below records without this call, so
    // recording alone does not depend on it.
    ASSERT_OK(state->set_consent(true));
    auto started = recording_start(ctx);
    ASSERT_OK(started);
    // With live text on, a successful start must also hand back something to join.
    ASSERT_TRUE(*started);
    // Stopping only after two partial events proves that text arrives during the recording, not
    // just at its end.
    ASSERT_TRUE(testing::eventually([&] { return events.count("live://partial") >= 2; }));
    auto stopped = recording_stop(ctx);
    ASSERT_OK(stopped);
    // The final text replaces the partial ones and is trimmed: " hello world " becomes "hello
    // world", with no repeated "hello" left over.
    EXPECT_EQ(stopped->live_text, "hello world");
    EXPECT_GT(stopped->seconds, 0.0);
    EXPECT_GT(events.count("recording://level"), 0u);
    // Waits for the live work to end before the second recording begins.
    ASSERT_OK((*started)->join());

    // Live transcript off: the page sends the recording instead.
    settings.live_transcript = false;
    ASSERT_OK(state->replace_settings(settings));
    ASSERT_OK(recording_start(ctx));
    // Waits for an amount of sound instead of a fixed time. The lock's guard lasts to the end of
    // the expression, so the samples are counted while it is held.
    ASSERT_TRUE(testing::eventually([&] { return (*(*services)->recorder.lock())->samples_from(0).size() >= 16000; }));
    auto plain = recording_stop(ctx);
    ASSERT_OK(plain);
    EXPECT_FALSE(plain->live_text);
    provider.reply(testing::FakeReply::json(R"({"text":"spoken words"})"));
    // The stop left the recording held under its id, and the send picks it up by that id.
    auto sent = dictation_send(*state, **services, dictation::SendSource::pending(plain->id));
    ASSERT_OK(sent);
    EXPECT_EQ(json::dump_compact(sent->to_json()), R"({"kind":"transcribed","text":"spoken words"})");
    ASSERT_EQ(provider.request_count(), 1u);
    EXPECT_EQ(provider.request(0).path, "/mistral/v1/audio/transcriptions");
    // Once transcribed, the recording is no longer held.
    EXPECT_FALSE((*services)->dictation.pending_seconds(plain->id).has_value());
}

TEST(RecordingOnASoundServer, AServerThatDiesAsksThePageToStopAndTheStopHoldsTheRecording) {
    // unavailable() gives a reason when the server cannot run here, and the test is then skipped
    // with it.
    if (auto why = testing::SoundServer::unavailable()) GTEST_SKIP() << "no sound server test here: " << *why;
    testing::SoundServer server;
    // start() returns a message on failure and nothing on success, hence the assertion that it is
    // false.
    auto failed = server.start();
    ASSERT_FALSE(failed) << *failed;
    const auto feeder = server.feed_tone(30);
    testing::TempDir dir;
    testing::ProviderFake provider;
    auto state = AppState::load(dir.path() / "settings.json");
    ASSERT_OK(state);
    auto services = Services::create(dir.path() / "data", provider.endpoints(),
                                     std::make_shared<testing::FakeSecretStore>());
    ASSERT_OK(services);
    Events events;
    // Atomic because the request to stop is counted while the test's own thread sits in the wait
    // below.
    std::atomic<int> stops_asked{0};
    const RecordingContext ctx{*state, **services, events.emit(), [&] { ++stops_asked; }};

    ASSERT_OK(recording_start(ctx));
    const auto recorded = [&] { return (*(*services)->recorder.lock())->samples_from(0).size(); };
    // Enough samples must be in before the server dies, or the check for at least one second of
    // sound below could fail.
    ASSERT_TRUE(testing::eventually([&] { return recorded() >= 48000; }));
    server.kill_server();
    ASSERT_TRUE(testing::eventually([&] { return stops_asked.load() > 0; }, 10s)) << "the page was not asked to stop";
    // Taken once the stop has been asked for. The same count is expected after it, so no level may
    // be reported in between.
    const size_t levels = events.count("recording://level");
    // The page's stop: what was recorded before the server went is held.
    auto stopped = recording_stop(ctx);
    // The stop itself succeeds although the microphone failed. The cause travels in the result's
    // failure field, so the sound recorded so far is not lost with it.
    ASSERT_OK(stopped);
    EXPECT_GE(stopped->seconds, 1.0);
    // Why it ended: the server, which the page asks to start again.
    ASSERT_TRUE(stopped->failure);
    EXPECT_EQ(
        to_reply(*stopped->failure).str(),
        R"({"code":"soundServerStopped","kind":"audio","message":"the microphone failed: the sound server stopped"})");
    // One failure asks for one stop, and the page's own stop must not cause another.
    EXPECT_EQ(stops_asked.load(), 1);
    EXPECT_EQ(events.count("recording://level"), levels);
    // The recording is held under its id with the same length the stop reported, ready to be sent.
    EXPECT_EQ((*services)->dictation.pending_seconds(stopped->id), stopped->seconds);
}

// A PulseAudio server that hangs holds its plugin's open: the start gives
// up within its bound, and the page gets the code that says to restart the
// server, with nothing of the core's English under it.
TEST(RecordingOnASoundServer, AStartOnAHungServerSaysTheServerDoesNotAnswer) {
    using Kind = testing::SoundServer::Kind;
    if (auto why = testing::SoundServer::unavailable(Kind::PulseAudio))
        GTEST_SKIP() << "no PulseAudio test here: " << *why;
    testing::SoundServer server(Kind::PulseAudio);
    auto failed = server.start();
    ASSERT_FALSE(failed) << *failed;
    testing::TempDir dir;
    testing::ProviderFake provider;
    auto state = AppState::load(dir.path() / "settings.json");
    ASSERT_OK(state);
    auto settings = state->settings();
    // Chooses this server's microphone by name, so the start has to open a device that depends on
    // the server about to hang.
    settings.dictation.input_device = server.mic_device();
    ASSERT_OK(state->replace_settings(settings));
    auto services = Services::create(dir.path() / "data", provider.endpoints(),
                                     std::make_shared<testing::FakeSecretStore>());
    ASSERT_OK(services);
    Events events;
    const RecordingContext ctx{*state, **services, events.emit()};

    // Hangs the server only after everything else is set up, so the start is the one step that
    // meets it.
    server.hang();
    auto started = recording_start(ctx);
    // Resumed before the assertions, because a failing ASSERT leaves the test at once and would
    // skip this call. A start that did not give up by itself would not get this far.
    server.resume();
    ASSERT_FALSE(started);
    EXPECT_EQ(
        to_reply(started.error()).str(),
        R"({"code":"soundServerNoAnswer","kind":"audio","message":"the microphone failed: the sound server does not answer"})");
}

}  // namespace
}  // namespace kelmor::desktop::commands
