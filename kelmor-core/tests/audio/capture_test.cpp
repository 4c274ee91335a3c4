/*
 * Checks the path from raw device bytes to mono floats, and what the capture callback does with
 * them: it appends the samples to a shared buffer, reports a peak level at intervals, and can
 * build a WAV as chunks arrive. Conversion is tested first on its own through mix_to_mono, then as
 * part of the callback. Time comes from a hand-moved clock where intervals matter, so no test
 * sleeps or needs a microphone. The error texts and the JSON for the device list are compared as
 * exact strings.
 */
#include "audio/capture.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelmor::audio {
namespace {

// Copies the values in the machine's own byte order, so the expected floats hold where the mixer
// reads samples natively.
template <typename T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

std::vector<float> mono(SampleFormat f, const std::vector<uint8_t>& bytes, unsigned channels) {
    std::vector<float> out;
    mix_to_mono(f, bytes, channels, out);
    return out;
}

TEST(Capture, ErrorTextsAndTheAlsaMapping) {
    // ALSA returns negated errno values. Several codes share one text, and the last two show a
    // code without its own wording falling back to the system's error string.
    const std::pair<int, std::string> cases[] = {
        {-EBUSY, "the microphone is in use by another app"},  {-ENODEV, "the chosen microphone is not connected"},
        {-ENOENT, "the chosen microphone is not connected"},  {-ENXIO, "the chosen microphone is not connected"},
        {-EACCES, "access to the microphone was refused"},    {-EPERM, "access to the microphone was refused"},
        {-EINVAL, "the microphone failed: Invalid argument"}, {-EIO, "the microphone failed: Input/output error"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(AudioError::from_alsa(code).message(), text);
    }
    EXPECT_EQ(AudioError::no_device().message(), "no microphone was found");
    EXPECT_EQ(AudioError::failed("the recording thread ended early").message(),
              "the microphone failed: the recording thread ended early");
}

TEST(Capture, SampleFormatsToFloat) {
    // Unsigned formats are centred on half their range: u8 255 becomes (255 - 128) / 128 =
    // 127/128, and 0 becomes -1. The wanted values are compared exactly, with 0.1 as a double
    // rounding to the nearest float. The -3.0 in f32 shows that float input is not clamped.
    const struct {
        const char* name;
        SampleFormat format;
        std::vector<uint8_t> bytes;
        std::vector<float> want;
    } cases[] = {
        {"u8", SampleFormat::U8, bytes_of<uint8_t>({128, 255, 0}), {0.0f, 127.0f / 128, -1.0f}},
        {"i8", SampleFormat::I8, bytes_of<int8_t>({0, 64, -128}), {0.0f, 0.5f, -1.0f}},
        {"i16", SampleFormat::I16, bytes_of<int16_t>({16384, -32768, 1}), {0.5f, -1.0f, 0x1p-15f}},
        {"u16", SampleFormat::U16, bytes_of<uint16_t>({32768, 0, 65535}), {0.0f, -1.0f, 32767.0f / 32768}},
        {"i32", SampleFormat::I32, bytes_of<int32_t>({1 << 30, std::numeric_limits<int32_t>::min()}), {0.5f, -1.0f}},
        {"u32", SampleFormat::U32, bytes_of<uint32_t>({0x80000000u, 0u, 0xC0000000u}), {0.0f, -1.0f, 0.5f}},
        {"f32", SampleFormat::F32, bytes_of<float>({0.25f, -3.0f}), {0.25f, -3.0f}},
        {"f64", SampleFormat::F64, bytes_of<double>({0.1, -0.5}), {0.1f, -0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mono(c.format, c.bytes, 1), c.want);
    }
}

TEST(Capture, FramesAreAveraged) {
    EXPECT_EQ(mono(SampleFormat::I16, bytes_of<int16_t>({16384, -16384, 16384, -16384}), 2),
              (std::vector<float>{0.0f, 0.0f}));
    // First frame: (0.5 + 0.25 + 0) / 3 = 0.25.
    EXPECT_EQ(mono(SampleFormat::I16, bytes_of<int16_t>({16384, 8192, 0, 8192, 8192, 8192}), 3),
              (std::vector<float>{0.25f, 0.25f}));
    // A short last frame is averaged over its own length.
    EXPECT_EQ(mono(SampleFormat::F32, bytes_of<float>({1.0f, 0.0f, 0.5f}), 2), (std::vector<float>{0.5f, 0.5f}));
    // A channel count of zero is handled as one, not as a division by zero.
    EXPECT_EQ(mono(SampleFormat::F32, bytes_of<float>({0.5f}), 0), (std::vector<float>{0.5f}));
}

// A clock the test moves by hand.
struct FakeClock {
    // The function from now() holds a pointer to this object, so the clock must outlive the
    // callback that uses it.
    CaptureCallback::Clock::time_point t{};
    CaptureCallback::Now now() {
        return [this] { return t; };
    }
};

TEST(Capture, CallbackReportsThePeakEveryFiftyMilliseconds) {
    FakeClock clock;
    auto buffer = std::make_shared<SampleBuffer>();
    std::vector<float> reports;
    CaptureCallback callback(
        buffer, [&](float l) { reports.push_back(l); }, SampleFormat::F32, 1, clock.now());

    // 10 ms chunks with levels rising then falling; 0.1 is -20 dB (0.667).
    const float amplitudes[] = {0.001f, 0.1f, 1.0f, 0.1f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.1f, 0.01f};
    std::vector<float> all;
    for (float a : amplitudes) {
        // The clock moves before the call, so the first chunk arrives at 10 ms. Chunks one to five
        // peak at 1.0 and chunks six to ten at 0.1; the eleventh, at 110 ms, stays unreported.
        clock.t += std::chrono::milliseconds(10);
        const std::vector<float> chunk(480, a);
        all.insert(all.end(), chunk.begin(), chunk.end());
        callback(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * sizeof(float)));
    }
    ASSERT_EQ(reports.size(), 2u);  // at 50 ms and at 100 ms
    EXPECT_FLOAT_EQ(reports[0], 1.0f);
    EXPECT_NEAR(reports[1], 0.667f, 0.001f);
    EXPECT_EQ(buffer->samples, all);

    // 100 ms chunks: every chunk reports its own level; a NaN level leaves
    // the peak alone.
    reports.clear();
    // The pending 0.01 chunk maps to about 0.333, below the 0.667 of the first chunk here, so it
    // does not show. The NaN chunk reports 0 because the peak starts again after each report.
    for (float a : {0.1f, std::numeric_limits<float>::quiet_NaN(), 1.0f}) {
        clock.t += std::chrono::milliseconds(100);
        const std::vector<float> chunk(4800, a);
        callback(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * sizeof(float)));
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NEAR(reports[0], 0.667f, 0.001f);
    EXPECT_EQ(reports[1], 0.0f);
    EXPECT_EQ(reports[2], 1.0f);
}

TEST(Capture, CallbackMakesTheHeldWavWhileRecording) {
    auto buffer = std::make_shared<SampleBuffer>();
    // A null level function is accepted: samples are still gathered.
    CaptureCallback callback(buffer, nullptr, SampleFormat::I16, 2);
    EXPECT_TRUE(callback.finish_wav().empty());  // not asked to encode
    // Encoding is switched on before the first chunk, so the WAV covers the same samples as the
    // buffer.
    callback.encode_at(44100);
    std::vector<int16_t> frames;
    // One second of interleaved stereo, spread over the whole int16 range.
    for (int i = 0; i < 2 * 44100; ++i) frames.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
    std::vector<uint8_t> bytes(frames.size() * sizeof(int16_t));
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    // Four bytes a frame times 441 frames is 10 ms, so the encoder's state must carry across 100
    // calls.
    for (size_t at = 0; at < bytes.size(); at += 4 * 441) {
        callback(std::span(bytes).subspan(at, std::min<size_t>(4 * 441, bytes.size() - at)));
    }
    // Encoding in pieces must give the same bytes as encoding the whole buffer at once.
    EXPECT_EQ(callback.finish_wav(), (Recording{buffer->samples, 44100}.to_wav()));
}

TEST(Capture, InputDeviceJson) {
    const std::vector<InputDevice> devices = {{"default", "Default \"input\"", true}, {"hw:CARD=X", "X", false}};
    EXPECT_EQ(
        json::dump_compact(to_json(devices)),
        R"([{"id":"default","name":"Default \"input\"","isDefault":true},{"id":"hw:CARD=X","name":"X","isDefault":false}])");
    EXPECT_EQ(json::dump_compact(to_json(std::vector<InputDevice>{})), "[]");
}

}  // namespace
}  // namespace kelmor::audio
