/*
 * Checks that Voiced turns raw 16-bit PCM bytes and whole audio files into float samples with a
 * rate. The PCM path returns a plain value, so input it cannot use merely shortens the output. The
 * file path returns a result whose error kind separates an answer that could not be read from one
 * that holds no sound. Its WAV input comes from audio::encode_wav, so those tests lean on the
 * encoder as well.
 */
#include "readaloud/tts.h"

#include "audio/wav.h"
#include "base/fsutil.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelmor::tts {
namespace {

using Kind = ProviderError::Kind;

TEST(Voiced, FromPcm16) {
    const struct {
        std::vector<uint8_t> bytes;
        std::vector<float> samples;
    } cases[] = {
        // Divided by 32767, not 32768; the odd last byte is dropped.
        {{0xFF, 0x7F, 0x00, 0x80, 0x01}, {1.0f, -32768.0f / 32767.0f}},
        {{0x01, 0x00, 0xFF, 0xFF}, {1.0f / 32767.0f, -1.0f / 32767.0f}},
        {{}, {}},
        {{0x7F}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const Voiced v = Voiced::from_pcm16(c.bytes, 24000);
        // Compared exactly, with no tolerance: bytes FF 7F are 32767 and give 1.0, while 00 80 are
        // -32768 and give about -1.00003. The result may thus lie just below -1 and is not
        // clamped.
        EXPECT_EQ(v.samples, c.samples);
        EXPECT_EQ(v.rate, 24000u);
    }
}

TEST(Voiced, FromWavKeepsTheFilesRateAndSamples) {
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 0.0f};
    auto v = Voiced::from_wav(audio::encode_wav(samples, 24000));
    ASSERT_OK(v);
    EXPECT_EQ(v->rate, 24000u);
    ASSERT_EQ(v->samples.size(), samples.size());
    // The tolerance is one step of 1/32767, since 0.25 would be 8191.75 steps and cannot survive
    // 16-bit rounding exactly.
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(v->samples[i], samples[i], 1.0 / 32767) << i;
}

TEST(Voiced, FromWavFailures) {
    const auto video = fsutil::read_file(std::filesystem::path(KELMOR_CORE_TESTS_DIR) / "audio/fixtures/video.mp4");
    ASSERT_OK(video);
    const std::string notes = "this is no audio at all";
    // clang-format off
    const struct {
        std::string name;
        std::vector<uint8_t> bytes;
        Kind kind;
        std::string message_start;
    } cases[] = {
        {"no audio file", {notes.begin(), notes.end()}, Kind::BadAnswer,
         "the answer could not be read: this is not an audio format Kelmor reads: "},
        {"no bytes", {}, Kind::BadAnswer, "the answer could not be read: this is not an audio format Kelmor reads: "},
        {"a WAV header without samples", audio::encode_wav({}, 24000), Kind::NoAnswer, "the model returned no answer"},
        {"a file without an audio track", {video->begin(), video->end()}, Kind::NoAnswer,
         "the model returned no answer"},
        {"a rate no audio has", audio::encode_wav(std::vector<float>{0.5f, 0.5f}, 100), Kind::BadAnswer,
         "the answer could not be read: its audio's rate of 100 Hz is outside 8000 to 192000 Hz"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = Voiced::from_wav(c.bytes);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), c.kind);
        // Only the start is compared, because the format errors end in a further detail after the
        // colon.
        EXPECT_EQ(v.error().message().substr(0, c.message_start.size()), c.message_start);
    }
}

}  // namespace
}  // namespace kelmor::tts
