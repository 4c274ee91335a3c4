/*
 * Turns a block's root mean square into decibels, then scales those linearly to the meter's range.
 */
#include "audio/level.h"

#include <cmath>

namespace kelmor::audio {

float level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float s : samples) sum += s * s;
    const float mean_square = sum / static_cast<float>(samples.size());
    if (mean_square == 0.0f) return 0.0f;
    // An RMS of 0.1 is -20 dB, so (-20 + 60) / 60 gives about 0.67.
    float v = (20.0f * std::log10(std::sqrt(mean_square)) + 60.0f) / 60.0f;
    // Comparisons, not fmin/fmax: a NaN must come through.
    v = v < 0.0f ? 0.0f : v;
    v = v > 1.0f ? 1.0f : v;
    return v;
}

}  // namespace kelmor::audio
