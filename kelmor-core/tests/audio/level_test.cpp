/*
 * Checks level(), which turns a block of samples into a meter value: the RMS in decibels, with -60
 * dB at 0 and full scale at 1, clamped at both ends. Blocks are made so that the result can be
 * worked out by hand.
 */
#include "audio/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kelmor::audio {
namespace {

TEST(Level, MapsDecibelsOntoZeroToOne) {
    // 4800 samples hold 44 whole cycles, so the RMS is 1/√2, or -3.01 dB: 1 - 3.01 / 60 = 0.95. A
    // peak measure would give 1.
    std::vector<float> sine(4800);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000));
    const struct {
        const char* name;
        std::vector<float> block;
        float want;
        float tolerance;
    } cases[] = {
        {"empty", {}, 0.0f, 0.0f},
        {"silence", std::vector<float>(480, 0.0f), 0.0f, 0.0f},
        {"full scale", std::vector<float>(480, 1.0f), 1.0f, 0.0f},
        {"-20 dB", std::vector<float>(480, 0.1f), 0.6667f, 5e-4f},
        {"-60 dB", std::vector<float>(480, 0.001f), 0.0f, 1e-5f},
        {"below -60 dB", std::vector<float>(480, 1e-5f), 0.0f, 0.0f},
        {"sine", sine, 0.95f, 0.002f},
        {"above full scale", std::vector<float>(480, 3.0f), 1.0f, 0.0f},
        {"negative full scale", std::vector<float>(480, -1.0f), 1.0f, 0.0f},
        {"infinite", {std::numeric_limits<float>::infinity()}, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float v = level(c.block);
        EXPECT_NEAR(v, c.want, c.tolerance);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}

// One NaN spoils the whole block's result instead of being clamped into range, so callers must
// handle it.
TEST(Level, NanComesThrough) {
    EXPECT_TRUE(std::isnan(level(std::vector<float>{0.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f})));
}

}  // namespace
}  // namespace kelmor::audio
