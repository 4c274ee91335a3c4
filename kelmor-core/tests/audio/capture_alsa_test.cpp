// Capture against ALSA test devices fed through a FIFO in real time.
#include "audio/capture.h"

#include "audio/wav.h"
#include "support/alsa_devices.h"
#include "support/matchers.h"
#include "support/signal.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace kelmor::audio {
namespace {

using kelmor::testing::AlsaTestDevices;
using kelmor::testing::FifoFeeder;
using kelmor::testing::OverrunMic;
using kelmor::testing::sine_s16;
using kelmor::testing::tone_frequency;

// Lets the recording run until at least this many samples are buffered.
void wait_for_samples(const Recorder& r, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.samples_from(0).size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(CaptureAlsa, ListsTheConfiguredInputs) {
    AlsaTestDevices devices;
    auto list = input_devices();
    ASSERT_OK(list);
    EXPECT_EQ(*list, (std::vector<InputDevice>{
                         {"fifomic", "Test microphone fed through a FIFO", false},
                         {"mic48k", "Stereo 48 kHz test microphone", false},
                         {"default", "Test default device", true},
                     }));
}

TEST(CaptureAlsa, WithoutConfigurationOrCardThereIsNoMicrophone) {
    AlsaTestDevices devices({.configured = false});
    auto list = input_devices();
    ASSERT_OK(list);
    EXPECT_TRUE(list->empty());
    EXPECT_ERROR_TEXT(Recorder::start(std::nullopt, {}), "no microphone was found");
    EXPECT_ERROR_TEXT(Recorder::start("fifomic", {}), "no microphone was found");
}

TEST(CaptureAlsa, StereoFramesBecomeMonoSilence) {
    AlsaTestDevices devices;
    std::vector<int16_t> frames;
    for (int i = 0; i < 48000; ++i) frames.insert(frames.end(), {16384, -16384});
    FifoFeeder feeder(devices.mic_fd(), frames, 2, 48000);
    auto recorder = Recorder::start("mic48k", {});
    ASSERT_OK(recorder);
    EXPECT_EQ(recorder->rate(), 48000u);
    wait_for_samples(*recorder, 9600);
    auto rec = recorder->stop();
    ASSERT_OK(rec);
    EXPECT_EQ(rec->rate, 48000u);
    ASSERT_GE(rec->samples.size(), 9600u);
    for (size_t i = 0; i < rec->samples.size(); ++i) ASSERT_EQ(rec->samples[i], 0.0f) << i;
}

TEST(CaptureAlsa, SineThroughTheDefaultDeviceSurvivesToWav) {
    AlsaTestDevices devices;
    FifoFeeder feeder(devices.mic_fd(), sine_s16(440, 0.5, 48000, 5), 1, 48000);
    std::atomic<int> levels{0};
    std::atomic<int> failures{0};
    // An id that no device has records from the default device.
    const auto started = std::chrono::steady_clock::now();
    auto recorder = Recorder::start(
        "no such microphone", [&](float) { ++levels; }, [&](const AudioError&) { ++failures; });
    ASSERT_OK(recorder);
    // Longer than the stall limit: the frames that keep coming keep it running.
    wait_for_samples(*recorder, 3 * 48000);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(recorder->samples_from(1u << 30), std::vector<float>{});
    auto rec = recorder->stop();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_OK(rec);
    EXPECT_EQ(rec->rate, 48000u);
    EXPECT_ERROR_TEXT(recorder->stop(), "the microphone failed: the recording was already stopped");
    EXPECT_TRUE(recorder->samples_from(0).empty());

    const auto wav = decode_wav(rec->to_wav());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, 16000u);
    EXPECT_EQ(wav->samples.size(), rec->samples.size() / 3);
    EXPECT_NEAR(tone_frequency(wav->samples, wav->rate), 440.0, 1.0);
    EXPECT_NEAR(kelmor::testing::peak(wav->samples), 0.5f, 0.02f);
    // Level reports keep coming while recording, at most one per 50 ms of
    // wall time (a loaded machine may deliver the audio in fewer, larger
    // reads, so the count is bounded by the clock, not by the samples).
    EXPECT_GE(levels.load(), 2);
    EXPECT_LE(levels.load(), elapsed / std::chrono::milliseconds(50) + 1);
}

TEST(CaptureAlsa, ADeviceWithoutAClockIsStoppedAndToldOnceKeepingWhatItGave) {
    // ALSA's "null" captures as fast as it is read: unchecked, a few seconds
    // of recording kept an hour of it.
    AlsaTestDevices devices({.clockless_mic = true});
    std::atomic<int> failures{0};
    std::optional<AudioError> told;
    std::mutex mutex;
    const auto started = std::chrono::steady_clock::now();
    auto recorder = Recorder::start(std::nullopt, {}, [&](const AudioError& e) {
        std::lock_guard lock(mutex);
        told = e;
        ++failures;
    });
    ASSERT_OK(recorder);
    // Far beyond what a minute of a real microphone gives, or told.
    ASSERT_TRUE(kelmor::testing::eventually(
        [&] { return failures.load() > 0 || !recorder->samples_from(60 * 48000).empty(); }, std::chrono::seconds(20)));
    ASSERT_EQ(failures.load(), 1) << "a device that delivers without a clock runs on";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(told->message(), "the microphone failed: it delivers sound faster than real time");
        EXPECT_EQ(told->cause(), AudioError::Cause::Clockless);
    }
    auto rec = recorder->stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_OK(rec);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_FALSE(rec->samples.empty());
    // What it gave is kept, and no more than the clock allowed it.
    EXPECT_LE(static_cast<double>(rec->samples.size()), rec->rate * (3 + 2 * elapsed));
}

TEST(CaptureAlsa, AFeederHeldUpBeforeTheRecordingFeedsItInRealTime) {
    // A window test's feeder starts before the page's Record press, which a
    // loaded machine takes seconds to make: held by the full FIFO that long,
    // the feeder goes on at real time, as a microphone does, rather than
    // catching up at once and looking like a device without a clock.
    AlsaTestDevices devices;
    FifoFeeder feeder(devices.mic_fd(), sine_s16(440, 0.5, 48000, 10), 1, 48000);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the hold: longer than the clock rule's slack
    std::atomic<int> failures{0};
    auto recorder = Recorder::start(std::nullopt, {}, [&](const AudioError&) { ++failures; });
    ASSERT_OK(recorder);
    ASSERT_TRUE(kelmor::testing::eventually(
        [&] { return failures.load() > 0 || !recorder->samples_from(3 * 48000).empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(failures.load(), 0);
    ASSERT_OK(recorder->stop());
}

TEST(CaptureAlsa, OverrunsWithSoundBetweenThemAreOutlivedAndOnesBackToBackGiveUpKeepingTheSound) {
    // A long dictation meets overruns now and then, more of them in all than
    // the recoveries allowed; only ones with no frame between them end it.
    constexpr unsigned kEvery = 2400;  // 50 ms of sound, then an overrun
    const CaptureTimings timings{.recoveries = 2};
    const size_t many = 3 * (timings.recoveries + 1);
    for (const bool back_to_back : {false, true}) {
        SCOPED_TRACE(back_to_back ? "back to back" : "with sound between");
        AlsaTestDevices devices({.overrun_mic = OverrunMic{kEvery, back_to_back}});
        std::atomic<int> failures{0};
        std::optional<AudioError> told;
        std::mutex mutex;
        auto recorder = Recorder::start(
            std::nullopt, {},
            [&](const AudioError& e) {
                std::lock_guard lock(mutex);
                told = e;
                ++failures;
            },
            timings);
        ASSERT_OK(recorder);
        if (back_to_back) {
            ASSERT_TRUE(kelmor::testing::eventually([&] { return failures.load() > 0; }));
            EXPECT_EQ(devices.overruns_served(), timings.recoveries + 1);
            std::lock_guard lock(mutex);
            EXPECT_EQ(told->message(), "the microphone failed: Broken pipe");
        } else {
            ASSERT_TRUE(
                kelmor::testing::eventually([&] { return failures.load() > 0 || devices.overruns_served() >= many; }));
            EXPECT_EQ(failures.load(), 0)
                << "given up after " << devices.overruns_served() << " overruns, each after sound";
        }
        auto rec = recorder->stop();
        ASSERT_OK(rec);
        EXPECT_EQ(failures.load(), back_to_back ? 1 : 0);
        EXPECT_EQ(rec->rate, 48000u);
        // Every frame the device gave is kept, in order, across its overruns.
        if (back_to_back) EXPECT_EQ(rec->samples.size(), kEvery);
        else EXPECT_GE(rec->samples.size(), many * kEvery);
        const auto tone = sine_s16(440, 0.5, 48000, static_cast<double>(rec->samples.size()) / 48000 + 1);
        ASSERT_LE(rec->samples.size(), tone.size());
        for (size_t i = 0; i < rec->samples.size(); ++i) {
            ASSERT_EQ(rec->samples[i], static_cast<float>(tone[i]) * 0x1p-15f) << i;
        }
    }
}

// A microphone whose open never returns, with no sound server running: the
// start gives up within its bound and names the device, not a server.
TEST(CaptureAlsa, AMicrophoneThatDoesNotOpenWithoutASoundServerIsNamedAsTheDevice) {
    if (std::filesystem::exists("/var/run/pulse/native")) GTEST_SKIP() << "a system-wide PulseAudio runs here";
    kelmor::testing::WithoutSoundServer no_server;
    AlsaTestDevices devices({.blocking_mic = true});
    CaptureTimings timings;
    timings.open = std::chrono::milliseconds(500);
    const auto started = Recorder::start(std::nullopt, {}, {}, timings);
    EXPECT_ERROR_TEXT(started, "the microphone failed: the device does not answer");
    EXPECT_EQ(started.error().cause(), AudioError::Cause::Device);
}

TEST(CaptureAlsa, StartRecordingIsANoOpWhileOneRuns) {
    AlsaTestDevices devices;
    FifoFeeder feeder(devices.mic_fd(), {}, 1, 48000);
    RecorderSlot slot;
    runtime::Generation generation;
    auto first = start_recording(slot, generation, std::nullopt, {});
    ASSERT_OK(first);
    EXPECT_EQ(*first, std::optional<uint64_t>(1));
    ASSERT_TRUE(slot.recorder);
    const uint32_t rate = slot.recorder->rate();

    auto second = start_recording(slot, generation, "mic48k", {});
    ASSERT_OK(second);
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(generation.current(), 1u);
    EXPECT_EQ(slot.recorder->rate(), rate);

    ASSERT_OK(slot.recorder->stop());
    slot.recorder.reset();
    auto third = start_recording(slot, generation, std::nullopt, {});
    ASSERT_OK(third);
    EXPECT_EQ(*third, std::optional<uint64_t>(2));
    slot.recorder.reset();  // dropping a running recorder stops it
}

TEST(CaptureAlsa, AFailedStartLeavesNothingBehind) {
    AlsaTestDevices devices;
    FifoFeeder feeder(devices.mic_fd(), {}, 1, 48000);
    RecorderSlot slot;
    runtime::Generation generation;
    restrict_capture_formats_for_testing({"S24_LE", "S24_3LE"});
    auto r = start_recording(slot, generation, std::nullopt, {});
    restrict_capture_formats_for_testing({});
    EXPECT_ERROR_TEXT(r, "the microphone failed: the sample format i24 is not supported");
    EXPECT_FALSE(slot.recorder);
    EXPECT_EQ(generation.current(), 0u);

    AlsaTestDevices none({.configured = false});
    EXPECT_ERROR_TEXT(start_recording(slot, generation, std::nullopt, {}), "no microphone was found");
    EXPECT_FALSE(slot.recorder);
    EXPECT_EQ(generation.current(), 0u);
}

}  // namespace
}  // namespace kelmor::audio
