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
    const auto quarter = static_cast<std::ptrdiff_t>(samples.size() / 4);
    return {samples.begin() + quarter, samples.end() - quarter};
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
    return count < 2 ? 0.0 : static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace kelmor::testing
