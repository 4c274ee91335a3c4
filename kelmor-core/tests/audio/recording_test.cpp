#include "audio/recording.h"

#include "audio/resample.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace kelmor::audio
