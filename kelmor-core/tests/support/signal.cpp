/*
 * Estimates a tone's frequency from the distance between its rising crossings. Both estimates use
 * the middle half of the samples, with a threshold relative to its peak, and give 0.0 when there
 * are too few crossings. One averages over the whole span; the other leaves out spacings far from
 * the median, so that a single gap barely counts.
 */
#include "support/signal.h"

#include <algorithm>
#include <cmath>

namespace kelmor::testing {

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

std::vector<float> middle(const std::vector<float>& samples) {
    // Of 10 samples, 2 go at each end; fewer than 4 are all kept.
    const auto quarter = static_cast<std::ptrdiff_t>(samples.size() / 4);
    return {samples.begin() + quarter, samples.end() - quarter};
}

namespace {

// Where the signal rises through the middle, as tone_frequency counts it.
std::vector<size_t> rising_crossings(const std::vector<float>& part) {
    const float threshold = 0.3f * peak(part);
    std::vector<size_t> at;
    if (threshold <= 0.0f) return at;
    bool armed = false;
    for (size_t i = 0; i < part.size(); ++i) {
        // A crossing counts only after a dip below the negative threshold, so ripple around zero
        // adds none.
        if (part[i] < -threshold) armed = true;
        if (armed && part[i] > threshold) {
            armed = false;
            at.push_back(i);
        }
    }
    return at;
}

}  // namespace

double steady_tone_frequency(const std::vector<float>& samples, uint32_t rate) {
    const std::vector<size_t> at = rising_crossings(middle(samples));
    if (at.size() < 3) return 0.0;
    std::vector<double> spacing;
    for (size_t i = 1; i < at.size(); ++i) spacing.push_back(static_cast<double>(at[i] - at[i - 1]));
    std::vector<double> sorted = spacing;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    size_t n = 0;
    for (double s : spacing) {
        // With a median of 109 the tolerance is 6.45: 104 counts, a doubled 218 does not.
        if (std::fabs(s - median) <= 0.05 * median + 1) {
            sum += s;
            ++n;
        }
    }
    return static_cast<double>(rate) * static_cast<double>(n) / sum;
}

double tone_frequency(const std::vector<float>& samples, uint32_t rate) {
    const std::vector<float> part = middle(samples);
    const float threshold = 0.3f * peak(part);
    if (threshold <= 0.0f) return 0.0;
    bool armed = false;
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] < -threshold) armed = true;
        if (armed && part[i] > threshold) {
            armed = false;
            if (count++ == 0) first = i;
            last = i;
        }
    }
    // Crossings at 100, 200 and 300 span two periods: 2 * 48000 / 200 = 480 Hz.
    return count < 2 ? 0.0 : static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace kelmor::testing
