/*
 * These tests pin down the resampler by comparing it with a slow sum written out tap by tap, and
 * by comparing its delivery forms with each other. The one-shot result is checked first against
 * that sum, bit for bit, and then serves as the expected value for the block-wise stream and the
 * chunked callback. Fixed seeds make each input repeatable. The comparisons are exact, so a change
 * in summation order or phase rounding fails them even where nobody could hear it.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kelmor::audio {
namespace {

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    // Magnitudes spread over many binades, so that any change in the order
    // of a sum shows in the last bits.
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exp(-12, 0);
    std::vector<float> v(n);
    // Scaling by a power of two from 2^-12 to 1 changes only the exponent, so 0.5 can become about
    // 0.000122 with its mantissa intact.
    for (float& x : v) x = std::ldexp(dist(gen), exp(gen));
    return v;
}

// Output g computed straight from the definition, one tap at a time.
float reference_output(const std::vector<float>& in, uint32_t from, uint32_t to, uint64_t g, const KernelTable& table) {
    // The ratio is formed first and then inverted; dividing from by to directly can round
    // differently in the last bit and so move a position near a phase boundary.
    const double step = 1.0 / (static_cast<double>(to) / from);
    const double pos = static_cast<double>(g) * step;
    auto o = static_cast<int64_t>(std::floor(pos));
    // The fraction picks one of 256 kernel rows. For 44100 to 16000, output 1 lies at 2.75625, so
    // o is 2 and the phase is round(193.6) = 194.
    int phase = static_cast<int>(std::round((pos - static_cast<double>(o)) * 256));
    // A fraction of 255.5/256 or more rounds up to 256, which is the next input sample at phase 0.
    if (phase == 256) {
        phase = 0;
        ++o;
    }
    float sum = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const int64_t idx = o - 15 + j;
        // Taps outside the input add nothing and the rest are not rescaled, so the gain drops at
        // both ends.
        if (idx < 0 || idx >= static_cast<int64_t>(in.size())) continue;
        sum += table[phase][j] * in[idx];
    }
    return sum;
}

// ChunksJoinToTheOneShotOutput picks entries by index, so reordering this list changes which rates
// it covers.
const std::pair<uint32_t, uint32_t> kRatePairs[] = {
    {48000, 16000}, {44100, 16000}, {16000, 48000}, {22050, 16000}, {8000, 16000}, {96000, 16000}, {11025, 16000},
};

// The length is n * to / from rounded down: 47999 samples at 48000 give 15999.67, hence 15999, and
// two samples give none.
TEST(Resample, OutputLengths) {
    const struct {
        size_t n;
        uint32_t from, to;
        size_t want;
    } cases[] = {
        {48000, 48000, 16000, 16000}, {44100, 44100, 16000, 16000}, {47999, 48000, 16000, 15999},
        {1, 48000, 16000, 0},         {2, 48000, 16000, 0},         {8000, 8000, 16000, 16000},
        {0, 48000, 16000, 0},         {3, 48000, 16000, 1},         {441, 44100, 16000, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " at " << c.from << " to " << c.to);
        EXPECT_EQ(resample(std::vector<float>(c.n, 0.25f), c.from, c.to).size(), c.want);
    }
}

TEST(Resample, EqualOrZeroRatesCopy) {
    const std::vector<float> in = noise(100, 1);
    EXPECT_EQ(resample(in, 16000, 16000), in);
    EXPECT_EQ(resample(in, 0, 16000), in);
    EXPECT_EQ(resample(in, 48000, 0), in);

    // Equal rates need no later samples, so each push returns its block whole and finish has
    // nothing left.
    StreamResampler s(48000, 48000);
    EXPECT_TRUE(s.passthrough());
    EXPECT_EQ(s.push(std::span(in).first(30)), std::vector<float>(in.begin(), in.begin() + 30));
    EXPECT_EQ(s.push(std::span(in).subspan(30)), std::vector<float>(in.begin() + 30, in.end()));
    EXPECT_TRUE(s.finish().empty());
    EXPECT_FALSE(StreamResampler(44100, 16000).passthrough());
}

TEST(Resample, KernelTaps) {
    const KernelTable up = kernels(0.9);
    const float up_want[] = {-0.0878f, 0.0968f, 0.9000f, 0.0968f, -0.0878f};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(up[0][13 + k], up_want[k], 5e-5) << "tap " << 13 + k;

    const KernelTable down = kernels(0.3);  // 48000 → 16000
    const float down_want[] = {0.1421f, 0.2535f, 0.3001f, 0.2535f, 0.1421f};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(down[0][13 + k], down_want[k], 5e-5) << "tap " << 13 + k;
    // Phase 128 lies halfway between two input samples, so taps 15 and 16 share the peak equally.
    EXPECT_NEAR(down[128][15], 0.2879f, 5e-5);
    EXPECT_FLOAT_EQ(down[128][15], down[128][16]);
    for (int k = 0; k < 32; ++k) {
        if (k != 15 && k != 16) {
            EXPECT_LT(down[128][k], down[128][15]) << "tap " << k;
        }
    }

    for (const KernelTable* table : {&up, &down}) {
        // At phase 0 the centre is tap 15, which puts tap 31 sixteen samples away, where the
        // kernel has reached zero.
        EXPECT_EQ((*table)[0][31], 0.0f);
        for (int p = 0; p < 256; ++p) {
            double sum = 0;
            for (float t : (*table)[p]) sum += t;
            ASSERT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
        }
    }
}

TEST(Resample, ConstantInputHasUnitGainInside) {
    const std::vector<float> out = resample(std::vector<float>(4800, 1.0f), 48000, 16000);
    ASSERT_EQ(out.size(), 1600u);
    // Output 0 has only taps 15 to 31 inside the input: the centre 0.300 plus half of the
    // remaining 0.700 gives 0.650.
    EXPECT_NEAR(out[0], 0.650f, 0.001f);
    // Output g has its taps at input 3g - 15 … 3g + 16.
    for (size_t g = 5; g < 1594; ++g) ASSERT_NEAR(out[g], 1.0f, 4e-6f) << g;
    EXPECT_GT(std::fabs(out.back() - 1.0f), 0.01f);  // taps past the end are missing too
}

// The vector paths must not change a single bit of any sum.
TEST(Resample, MatchesTheDefinitionBitForBit) {
    for (const bool baseline : {false, true}) {
        use_baseline_simd_for_testing(baseline);
        for (const auto& [from, to] : kRatePairs) {
            SCOPED_TRACE(::testing::Message() << from << " to " << to << (baseline ? " without AVX" : ""));
            const std::vector<float> in = noise(3001, from + to);
            const std::vector<float> out = resample(in, from, to);
            // The cutoff follows the lower of the two rates: 0.3 for 48000 to 16000, and 0.9 for
            // any upsampling.
            const KernelTable table = kernels(0.9 * std::min(static_cast<double>(to) / from, 1.0));
            for (size_t g = 0; g < out.size(); ++g) {
                ASSERT_EQ(out[g], reference_output(in, from, to, g, table)) << "output " << g;
            }
        }
    }
    // The switch is not tied to this test, so it is set back for those that run after it.
    use_baseline_simd_for_testing(false);
}

TEST(Resample, BlocksOfAnySizeGiveTheOneShotOutput) {
    for (const auto& [from, to] : kRatePairs) {
        const std::vector<float> in = noise(20011, from ^ to);
        const std::vector<float> whole = resample(in, from, to);
        for (size_t block : {size_t{1}, size_t{100}, size_t{4800}, size_t{17}, size_t{480}}) {
            SCOPED_TRACE(::testing::Message() << from << " to " << to << " in blocks of " << block);
            StreamResampler s(from, to);
            std::vector<float> got;
            for (size_t i = 0; i < in.size(); i += block) {
                const auto out = s.push(std::span(in).subspan(i, std::min(block, in.size() - i)));
                got.insert(got.end(), out.begin(), out.end());
            }
            // The last outputs have taps past the end of the input, so push holds them back until
            // finish says that no more is coming.
            const auto tail = s.finish();
            got.insert(got.end(), tail.begin(), tail.end());
            ASSERT_EQ(got, whole);
        }
    }
}

// Outputs of ten thousand and more cross several chunk ends, upsampling
// most of them.
TEST(Resample, ChunksJoinToTheOneShotOutput) {
    // Equal and zero rates copy the input, and that path must deliver in chunks too.
    const std::pair<uint32_t, uint32_t> passing[] = {{16000, 16000}, {0, 16000}};
    for (const auto& [from, to] :
         {kRatePairs[0], kRatePairs[1], kRatePairs[2], kRatePairs[4], passing[0], passing[1]}) {
        SCOPED_TRACE(::testing::Message() << from << " to " << to);
        const std::vector<float> in = noise(20011, from + 3 * to);
        const std::vector<float> whole = resample(in, from, to);
        EXPECT_EQ(resampled_count(in.size(), from, to), whole.size());
        std::vector<float> got;
        size_t calls = 0;
        resample_in_chunks(in, from, to, [&](std::span<const float> chunk) {
            ++calls;
            EXPECT_FALSE(chunk.empty());
            got.insert(got.end(), chunk.begin(), chunk.end());
        });
        // The shortest output here is 6670 samples, from 48000 to 16000; with a single call no
        // chunk boundary would be tested.
        EXPECT_GE(calls, 2u);
        ASSERT_EQ(got, whole);
    }
    // When the output is empty the callback is not called at all, rather than called with an empty
    // chunk.
    size_t calls = 0;
    resample_in_chunks({}, 48000, 16000, [&](std::span<const float>) { ++calls; });
    resample_in_chunks(std::vector<float>(2, 0.5f), 48000, 16000, [&](std::span<const float>) { ++calls; });
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(resampled_count(2, 48000, 16000), 0u);
    EXPECT_EQ(resampled_count(47999, 48000, 16000), 15999u);
}

// Output 0 has its last tap at input 16, so it needs seventeen samples whatever the rates are.
TEST(Resample, FewerThanSeventeenSamplesWaitForMore) {
    const std::vector<float> in(16, 0.5f);
    StreamResampler s(48000, 16000);
    EXPECT_TRUE(s.push(in).empty());
    EXPECT_EQ(s.finish().size(), 5u);  // floor(16 / 3)

    StreamResampler up(16000, 48000);
    EXPECT_TRUE(up.push(in).empty());
    EXPECT_EQ(up.finish().size(), 48u);
    StreamResampler seventeen(48000, 16000);
    // The seventeenth sample completes output 0 only; output 1 is centred on input 3 and reaches
    // to input 19.
    EXPECT_EQ(seventeen.push(std::vector<float>(17, 0.5f)).size(), 1u);
}

}  // namespace
}  // namespace kelmor::audio
