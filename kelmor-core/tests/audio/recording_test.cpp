#include "audio/recording.h"

#include "audio/resample.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmor::audio {
namespace {

TEST(Recording, ToWavIsSixteenKilohertz) {
    std::vector<float> tone(4800);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    for (const uint32_t rate : {48000u, 44100u, 16000u, 8000u, 0u}) {
        SCOPED_TRACE(rate);
        const Recording rec{tone, rate};
        const auto back = decode_wav(rec.to_wav());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->rate, kTranscriptionRate);
        const auto want = decode_wav(encode_wav(resample(tone, rate, kTranscriptionRate), kTranscriptionRate));
        EXPECT_EQ(back->samples, want->samples);
    }
    EXPECT_EQ(decode_wav(Recording{tone, 48000}.to_wav())->samples.size(), 1600u);
}

// Speech-like input with full-scale peaks, clipping and a NaN, so that every
// rounding and clamping rule of the encoder is reached.
std::vector<float> speechlike(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const auto t = static_cast<float>(i);
        v[i] = 0.6f * std::sin(0.031f * t) + 0.5f * std::sin(0.37f * t) + 0.05f * std::sin(2.9f * t);
    }
    if (n > 100) v[100] = std::numeric_limits<float>::quiet_NaN();
    return v;
}

TEST(Recording, StreamedWavIsTheOneShotWavBitForBit) {
    const std::vector<float> input = speechlike(48000 * 3 + 7);
    for (const uint32_t rate : {48000u, 44100u, 22050u, 16000u, 8000u, 0u}) {
        const std::vector<uint8_t> want = Recording{input, rate}.to_wav();
        for (const size_t block : {size_t{1}, size_t{17}, size_t{441}, size_t{480}, size_t{4800}, input.size()}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz in blocks of " << block);
            WavStream stream(rate);
            for (size_t at = 0; at < input.size(); at += block) {
                stream.push(std::span(input).subspan(at, std::min(block, input.size() - at)));
            }
            EXPECT_EQ(stream.finish(), want);
        }
    }
    // Nothing pushed: the header of an empty file, as to_wav makes it.
    EXPECT_EQ(WavStream(48000).finish(), (Recording{{}, 48000}.to_wav()));
}

// A file whose rate changes is held as each stretch resampled on its own,
// one after the other.
TEST(Recording, AStreamedWavTakesEachStretchAtItsOwnRate) {
    const std::vector<float> first = speechlike(48000), second = speechlike(22050 + 3);
    WavStream stream(48000);
    stream.push(first);
    stream.change_rate(22050);
    stream.push(second);
    std::vector<float> want = resample(first, 48000, kTranscriptionRate);
    const std::vector<float> then = resample(second, 22050, kTranscriptionRate);
    want.insert(want.end(), then.begin(), then.end());
    EXPECT_EQ(stream.finish(), encode_wav(want, kTranscriptionRate));
}

// to_wav encodes the resampler's output piece by piece; the bytes are those
// of the whole output encoded at once, across many pieces.
TEST(Recording, ToWavIsTheWholeResampledOutputEncoded) {
    const std::vector<float> input = speechlike(48000 * 3 + 7);
    for (const uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ((Recording{input, rate}.to_wav()),
                  encode_wav(resample(input, rate, kTranscriptionRate), kTranscriptionRate));
    }
    EXPECT_EQ((Recording{input, 0}.to_wav()), encode_wav(input, kTranscriptionRate));
    EXPECT_EQ((Recording{{}, 44100}.to_wav()), encode_wav({}, kTranscriptionRate));
}

TEST(Recording, HeldWavIsHandedOutAsItIs) {
    const std::vector<float> tone(4800, 0.25f);
    Recording rec{tone, 48000};
    const std::vector<uint8_t> made = rec.to_wav();
    rec.held_wav = made;
    EXPECT_EQ(rec, (Recording{tone, 48000}));  // only the samples and the rate count
    EXPECT_EQ(rec.to_wav(), made);
    EXPECT_EQ(std::move(rec).to_wav(), made);
}

}  // namespace
}  // namespace kelmor::audio
