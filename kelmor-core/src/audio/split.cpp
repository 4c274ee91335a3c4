#include "audio/split.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace kelmor::audio {
namespace {

size_t floor_count(double v) { return text::saturating_cast<size_t>(std::floor(v)); }

float energy(const float* p, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += p[i] * p[i];
    return sum;
}

// The energy of the float samples that decode_wav would make of the PCM.
float energy(const uint8_t* p, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        const float x = static_cast<float>(v) / 32767.0f;
        sum += x * x;
    }
    return sum;
}

// energy_at(first, count): the energy of count samples from first on.
template <typename Energy>
std::vector<SampleRange> plan(size_t n, Energy energy_at, uint32_t rate, double max_seconds) {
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
            const float e = energy_at(w, window);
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

}  // namespace

std::vector<SampleRange> plan_parts(std::span<const float> samples, uint32_t rate, double max_seconds) {
    return plan(samples.size(), [&](size_t w, size_t k) { return energy(samples.data() + w, k); }, rate, max_seconds);
}

std::vector<SampleRange> plan_parts_pcm16(std::span<const uint8_t> pcm, uint32_t rate, double max_seconds) {
    return plan(pcm.size() / 2, [&](size_t w, size_t k) { return energy(pcm.data() + 2 * w, k); }, rate, max_seconds);
}

}  // namespace kelmor::audio
