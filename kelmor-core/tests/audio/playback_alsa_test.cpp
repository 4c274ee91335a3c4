// Playback into ALSA test devices: a WAV file, and one that refuses every
// write. Timing (finished, pause, stop) is measured on a sound server's sink,
// which has a clock (sound_server_alsa_test.cpp).
#include "audio/playback.h"

#include "audio/decode.h"
#include "audio/resample.h"
#include "support/alsa_devices.h"
#include "support/matchers.h"
#include "support/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <span>
#include <thread>

namespace kelmor::audio {
namespace {

using kelmor::testing::AlsaTestDevices;
using Clock = std::chrono::steady_clock;

std::vector<float> tone(double seconds, uint32_t rate) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
    return v;
}

const auto kYes = [] { return true; };

// Waits until finished() or the deadline; the time it took.
std::chrono::milliseconds until_finished(const Playback& p, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    while (!p.finished() && Clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(PlaybackAlsa, WritesTheQueuedAudio) {
    AlsaTestDevices devices;
    {
        Playback p;
        EXPECT_TRUE(p.finished());
        // Neither a rate of 0 nor a false condition opens the device.
        const Result<bool, PlaybackError> not_queued(false);
        EXPECT_EQ(p.append_if(tone(0.1, 16000), 0, kYes), not_queued);
        EXPECT_EQ(p.append_if(tone(0.1, 16000), 16000, [] { return false; }), not_queued);
        EXPECT_FALSE(std::filesystem::exists(devices.speaker()));

        auto queued = p.append_if(tone(0.25, 16000), 16000, kYes);
        ASSERT_OK(queued);
        EXPECT_TRUE(*queued);
        EXPECT_TRUE(std::filesystem::exists(devices.speaker()));
        until_finished(p, std::chrono::seconds(5));
        EXPECT_TRUE(p.finished());
        // What the device took, until a stop starts the count again.
        EXPECT_NEAR(static_cast<double>(p.heard().frames), 0.25 * 48000, 1.0);
        EXPECT_EQ(p.heard().refusal, std::nullopt);
        p.stop();
        EXPECT_EQ(p.heard(), Heard{});
    }  // closing the device completes the file
    auto heard = decode_file(devices.speaker());
    ASSERT_OK(heard);
    EXPECT_EQ(heard->rate, 48000u);
    EXPECT_NEAR(static_cast<double>(heard->samples.size()), 0.25 * 48000, 1.0);
    EXPECT_NEAR(kelmor::testing::tone_frequency(heard->samples, heard->rate), 440.0, 2.0);
    EXPECT_NEAR(kelmor::testing::peak(kelmor::testing::middle(heard->samples)), 0.5f, 0.02f);
}

TEST(PlaybackAlsa, WithoutADeviceEveryAppendFails) {
    AlsaTestDevices devices({.configured = false});
    Playback p;
    for (int i = 0; i < 2; ++i) {
        EXPECT_ERROR_TEXT(p.append_if(tone(0.1, 16000), 16000, kYes), "No such file or directory");
        EXPECT_TRUE(p.finished());
    }
    p.pause();
    p.resume();
    p.stop();
    EXPECT_TRUE(p.finished());
}

// An output whose open never returns, with no sound server running: the
// append gives up within its bound and names the device, not a server.
TEST(PlaybackAlsa, AnOutputThatDoesNotOpenWithoutASoundServerIsNamedAsTheDevice) {
    if (std::filesystem::exists("/var/run/pulse/native")) GTEST_SKIP() << "a system-wide PulseAudio runs here";
    kelmor::testing::WithoutSoundServer no_server;
    AlsaTestDevices devices({.blocking_speaker = true});
    PlaybackTimings timings;
    timings.open = std::chrono::milliseconds(500);
    Playback p(resample, timings);
    const auto queued = p.append_if(tone(0.1, 16000), 16000, kYes);
    EXPECT_ERROR_TEXT(queued, "the device does not answer");
    EXPECT_EQ(queued.error().cause(), PlaybackError::Cause::Device);
}

TEST(PlaybackAlsa, ARefusingDeviceIsToldUntilAStop) {
    AlsaTestDevices devices({.speaker_full = true});
    Playback p;
    ASSERT_OK(p.append_if(tone(1.5, 48000), 48000, kYes));
    until_finished(p, std::chrono::seconds(5));
    ASSERT_TRUE(p.finished());
    // It takes what fits its own buffer, then refuses the rest.
    EXPECT_LT(p.heard().frames, 1.5 * 48000);
    EXPECT_EQ(p.heard().refusal, "Input/output error");
    // The reading's next part finds the refusal still told: the device is
    // not opened afresh within the reading, which would forget it.
    ASSERT_OK(p.append_if(tone(1.5, 48000), 48000, kYes));
    EXPECT_EQ(p.heard().refusal, "Input/output error");
    EXPECT_TRUE(p.finished());
    p.stop();
    EXPECT_EQ(p.heard(), Heard{});
    // After the stop the next reading opens it afresh, and is told anew.
    ASSERT_OK(p.append_if(tone(1.5, 48000), 48000, kYes));
    until_finished(p, std::chrono::seconds(5));
    EXPECT_EQ(p.heard().refusal, "Input/output error");
}

TEST(PlaybackAlsa, StopPauseAndFinishedDoNotWaitForResampling) {
    AlsaTestDevices devices;
    std::promise<void> resampling;
    std::promise<void> answered;
    std::shared_future<void> may_finish = answered.get_future().share();
    // The resampler holds on until the calls below have returned (or, if
    // they wait for it, until the deadline).
    Playback p([&](std::span<const float> samples, uint32_t from, uint32_t to) {
        resampling.set_value();
        may_finish.wait_for(std::chrono::seconds(10));
        return resample(samples, from, to);
    });
    std::atomic<int> generation{0};
    auto appended = std::async(std::launch::async, [&] {
        return p.append_if(tone(0.2, 16000), 16000, [&] { return generation.load() == 0; });
    });
    EXPECT_EQ(resampling.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    p.pause();
    p.resume();
    EXPECT_TRUE(p.finished());
    generation = 1;  // as the reader does before it stops
    p.stop();
    answered.set_value();

    // The stop came while the part was resampled: it is not queued.
    const auto r = appended.get();
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(p.finished());
}

}  // namespace
}  // namespace kelmor::audio
