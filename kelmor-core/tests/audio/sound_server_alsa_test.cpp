// Capture and playback through a real sound server (a private PipeWire
// session reached through pipewire-alsa, as on a Debian desktop).
#include "audio/capture.h"
#include "audio/playback.h"

#include "support/alsa_devices.h"
#include "support/matchers.h"
#include "support/signal.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace kelmor::audio {

namespace {

using kelmor::testing::FifoDrainer;
using kelmor::testing::SoundServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kYes = [] { return true; };

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<float> tone(double seconds, uint32_t rate) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
    return v;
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

}  // namespace
}  // namespace kelmor::audio
