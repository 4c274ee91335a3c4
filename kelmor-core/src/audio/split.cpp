#include "audio/split.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelmor::audio {
namespace {

size_t floor_count(double v) { return text::saturating_cast<size_t>(std::floor(v)); }

float energy(const float* p, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += p[i] * p[i];
    return sum;
}

}  // namespace

std::vector<SampleRange> plan_parts(std::span<const float> samples, uint32_t rate, double max_seconds) {
    const size_t n = samples.size();
    const size_t r = std::max<uint32_t>(rate, 1);
    const auto rd = static_cast<double>(r);
    // fmax/fmin ignore a NaN limit, so it acts as the 1 s and 3 s bounds.
    const size_t limit = floor_count(std::fmax(max_seconds, 1.0) * rd);
    const size_t span = floor_count(std::fmin(max_seconds * 0.5, 3.0) * rd);
    const size_t window = std::max<size_t>(floor_count(rd * 0.02), 1);

    std::vector<SampleRange> parts;
    size_t start = 0;
    // n > limit ≥ r inside the loop, so n - r cannot wrap and end > start.
    while (n - start > limit) {
        const size_t end = std::min(start + limit, n - r);
        const size_t lo = std::max(end >= span ? end - span : 0, start + 1);
        std::optional<float> best;
        size_t cut = end;
        for (size_t w = lo; w + window <= end; w += window) {
            const float e = energy(samples.data() + w, window);
            // A NaN energy never wins; among equals the earliest stays.
            if (best ? e < *best : !std::isnan(e)) {
                best = e;
                cut = w + window / 2;
            }
        }
        cut = std::max(cut, start + 1);
        parts.push_back({start, cut});
        start = cut;
    }
    parts.push_back({start, n});
    return parts;
}

}  // namespace kelmor::audio
