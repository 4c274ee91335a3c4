// Capture and playback through a real sound server (a private PipeWire
// session reached through pipewire-alsa, as on a Debian desktop), and what
// happens when that server goes away in the middle: no spinning thread, no
// growing memory, the failure told, the recording kept, a prompt end; and
// what a user is told without one, and under which names it is listed.
#include "audio/capture.h"
#include "audio/playback.h"

#include "support/alsa_devices.h"
#include "support/matchers.h"
#include "support/signal.h"
#include "support/sound_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <ostream>
#include <thread>

namespace kelmor::audio {

void PrintTo(const InputDevice& d, std::ostream* os) {
    *os << "{" << d.id << ", " << d.name << (d.is_default ? ", default}" : "}");
}

namespace {

using kelmor::testing::FifoDrainer;
using kelmor::testing::SoundServer;
using kelmor::testing::eventually;
using kelmor::testing::thread_cpu_seconds;
using namespace std::chrono_literals;

const auto kYes = [] { return true; };
constexpr size_t kMiB = 1 << 20;

std::vector<float> tone(double seconds, uint32_t rate) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
    return v;
}

// The CPU time the named thread takes in a second of wall time: a thread
// that waits takes a few hundredths, one that spins most of the second.
double cpu_share(const std::string& thread) {
    const double before = thread_cpu_seconds(thread);
    std::this_thread::sleep_for(1s);
    return thread_cpu_seconds(thread) - before;
}
constexpr double kSpinning = 0.25;

// Whether destroying the object ends within the bound; one that hangs is
// left behind on its own thread, so that the test fails instead of hanging.
template <typename T>
bool destroyed_within(std::unique_ptr<T> object, std::chrono::milliseconds bound) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread([object = std::move(object), done = std::move(done)]() mutable {
        object.reset();
        done.set_value();
    }).detach();
    return ended.wait_for(bound) == std::future_status::ready;
}

class SoundServerAlsa : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SoundServer::unavailable()) GTEST_SKIP() << "no sound server test here: " << *why;
        server_ = std::make_unique<SoundServer>();
    }
    void start() {
        auto failed = server_->start();
        ASSERT_FALSE(failed) << *failed;
    }
    std::unique_ptr<SoundServer> server_;
};

TEST_F(SoundServerAlsa, RecordsTheMicrophoneAndPlaysToTheSpeaker) {
    start();
    const auto feeder = server_->feed_tone(60);
    auto recorder = Recorder::start(std::nullopt, {});
    ASSERT_OK(recorder);
    EXPECT_EQ(recorder->rate(), 48000u);
    ASSERT_TRUE(eventually([&] { return recorder->samples_from(0).size() >= 48000; }));
    // Waiting for the server's next period, not polling it in a loop.
    EXPECT_LT(cpu_share("kelmor-capture"), kSpinning);
    auto recording = recorder->stop();
    ASSERT_OK(recording);
    EXPECT_NEAR(kelmor::testing::tone_frequency(recording->samples, recording->rate), 440.0, 2.0);
    EXPECT_NEAR(kelmor::testing::peak(kelmor::testing::middle(recording->samples)), 0.5f, 0.05f);

    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    Playback playback;
    ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));
    EXPECT_NEAR(static_cast<double>(playback.heard().frames), 0.5 * 48000, 48.0);
    EXPECT_EQ(playback.heard().refusal, std::nullopt);
    // The speaker got the tone: samples at its peak, on both channels.
    const auto bytes = drainer.bytes();
    std::vector<float> left;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        left.push_back(static_cast<float>(v) / 32768.0f);
    }
    EXPECT_NEAR(kelmor::testing::peak(left), 0.5f, 0.05f);
}

TEST_F(SoundServerAlsa, ARecordingWhoseServerDiesIsToldOnceAndKeepsWhatWasRecorded) {
    start();
    const auto feeder = server_->feed_tone(60);
    std::atomic<int> failures{0};
    auto recorder = Recorder::start(std::nullopt, {}, [&](const AudioError&) { ++failures; });
    ASSERT_OK(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->samples_from(0).size() >= 48000; }));

    server_->kill_server();
    const size_t recorded = recorder->samples_from(0).size();
    ASSERT_TRUE(eventually([&] { return failures.load() > 0; }, 10s)) << "the failure was not told";
    const size_t memory = kelmor::testing::resident_bytes();
    EXPECT_LT(cpu_share("kelmor-capture"), kSpinning);
    EXPECT_LT(kelmor::testing::resident_bytes(), memory + 32 * kMiB);
    EXPECT_EQ(failures.load(), 1);

    // Stop still answers, with everything captured before the server went.
    auto recording = recorder->stop();
    ASSERT_OK(recording);
    EXPECT_GE(recording->samples.size(), recorded);
    EXPECT_NEAR(
        kelmor::testing::tone_frequency(
            std::vector<float>(recording->samples.begin(), recording->samples.begin() + 48000), recording->rate),
        440.0, 2.0);
}

TEST_F(SoundServerAlsa, AReadingWhoseServerDiesEndsRefusedAndTheNextOnePlaysAfterARestart) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    auto playback = std::make_unique<Playback>();
    ASSERT_OK(playback->append_if(tone(20, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->heard().frames >= 24000; }));

    server_->kill_server();
    ASSERT_TRUE(eventually([&] { return playback->finished(); }, 10s)) << "the reading does not end";
    EXPECT_EQ(playback->heard().refusal, "the sound server is not running");
    // The device is let go: its thread neither spins nor grows the memory.
    const size_t memory = kelmor::testing::resident_bytes();
    EXPECT_LT(cpu_share("kelmor-playback"), kSpinning);
    EXPECT_LT(kelmor::testing::resident_bytes(), memory + 32 * kMiB);

    // The next reading opens the device afresh, on the server started again.
    start();
    playback->stop();
    EXPECT_EQ(playback->heard(), Heard{});
    ASSERT_OK(playback->append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->finished(); }));
    EXPECT_EQ(playback->heard().refusal, std::nullopt);
    EXPECT_NEAR(static_cast<double>(playback->heard().frames), 0.5 * 48000, 48.0);
    EXPECT_TRUE(destroyed_within(std::move(playback), 5s));
}

TEST_F(SoundServerAlsa, AServerRestartedBetweenReadingsIsFoundByTheNext) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    Playback playback;
    ASSERT_OK(playback.append_if(tone(0.2, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));

    start();  // ends the running server first, as a restart does
    playback.stop();
    ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));
    EXPECT_EQ(playback.heard().refusal, std::nullopt);
    EXPECT_NEAR(static_cast<double>(playback.heard().frames), 0.5 * 48000, 48.0);
}

TEST_F(SoundServerAlsa, AServerThatHangsEndsTheReadingAndQuitDoesNotWaitForIt) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    PlaybackTimings timings;
    timings.stall = 500ms;
    timings.quit = 200ms;
    auto playback = std::make_unique<Playback>(resample, timings);
    ASSERT_OK(playback->append_if(tone(20, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->heard().frames >= 24000; }));

    ::kill(server_->server_pid(), SIGSTOP);
    ASSERT_TRUE(eventually([&] { return playback->finished(); }, 10s)) << "the reading does not end";
    EXPECT_TRUE(playback->heard().refusal);
    EXPECT_TRUE(destroyed_within(std::move(playback), 5s)) << "destroying the player waits for the device";
    ::kill(server_->server_pid(), SIGCONT);
}

TEST_F(SoundServerAlsa, TheServerIsListedOnceUnderTheNameOfAnInput) {
    // The names come from the plugin's configuration: no server is needed.
    auto list = input_devices();
    ASSERT_OK(list);
    EXPECT_EQ(*list, (std::vector<InputDevice>{
                         {"pipewire", "PipeWire Sound Server", false},
                         {"default", "PipeWire Media Server", true},
                     }));
}

TEST_F(SoundServerAlsa, WithoutAServerTheErrorsSayItIsNotRunning) {
    EXPECT_ERROR_TEXT(Recorder::start(std::nullopt, {}), "the microphone failed: the sound server is not running");
    Playback playback;
    EXPECT_ERROR_TEXT(playback.append_if(tone(0.1, 16000), 16000, kYes), "the sound server is not running");
}

}  // namespace
}  // namespace kelmor::audio
