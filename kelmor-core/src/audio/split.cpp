/*
 * Chooses where to cut a long recording into parts, working in sample positions and reading the
 * audio just to compare loudness. The constructors turn seconds into sample counts: the part
 * limit, the stretch searched before it and the window measured. next() then moves start_ from cut
 * to cut, one part per call, until done_ makes it return nothing. Float and PCM input share this
 * path and differ in energy() alone. A plan borrows its audio through spans, so the buffer must
 * outlive the calls to next().
 */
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
        // memcpy, because a byte buffer need not be aligned for int16_t.
        std::memcpy(&v, p + 2 * i, 2);
        const float x = static_cast<float>(v) / 32767.0f;
        sum += x * x;
    }
    return sum;
}

}  // namespace

PartPlan::PartPlan(size_t n, uint32_t rate, double max_seconds) : n_(n), r_(std::max<uint32_t>(rate, 1)) {
    const auto rd = static_cast<double>(r_);
    // fmax/fmin ignore a NaN limit, so it acts as the 1 s and 3 s bounds.
    limit_ = floor_count(std::fmax(max_seconds, 1.0) * rd);
    // For 60 s at 16000 Hz: limit_ 960000, span_ 48000 (3 s, as half the limit is more) and
    // window_ 320.
    span_ = floor_count(std::fmin(max_seconds * 0.5, 3.0) * rd);
    window_ = std::max<size_t>(floor_count(rd * 0.02), 1);
}

PartPlan::PartPlan(std::span<const float> samples, uint32_t rate, double max_seconds)
    : PartPlan(samples.size(), rate, max_seconds) {
    samples_ = samples;
}

PartPlan PartPlan::of_pcm16(std::span<const uint8_t> pcm, uint32_t rate, double max_seconds) {
    // Halving drops an odd last byte, so no window reads past the buffer.
    PartPlan plan(pcm.size() / 2, rate, max_seconds);
    plan.pcm_ = pcm;
    return plan;
}

float PartPlan::energy(size_t first, size_t count) const {
    return pcm_.empty() ? audio::energy(samples_.data() + first, count) : audio::energy(pcm_.data() + 2 * first, count);
}

std::optional<SampleRange> PartPlan::next() {
    if (done_) return std::nullopt;
    // n > limit ≥ r here, so n - r cannot wrap and end > start.
    if (n_ - start_ > limit_) {
        // Holding the cut a second short of the end keeps the last part from being a sliver. With
        // limit 960000 at 16000 Hz, 970000 samples give end 954000, not 960000.
        const size_t end = std::min(start_ + limit_, n_ - r_);
        const size_t lo = std::max(end >= span_ ? end - span_ : 0, start_ + 1);
        std::optional<float> best;
        size_t cut = end;
        for (size_t w = lo; w + window_ <= end; w += window_) {
            const float e = energy(w, window_);
            // A NaN energy never wins; among equals the earliest stays.
            if (best ? e < *best : !std::isnan(e)) {
                best = e;
                // The middle of the window leaves quiet on both sides of the cut.
                cut = w + window_ / 2;
            }
        }
        cut = std::max(cut, start_ + 1);
        const SampleRange part{start_, cut};
        start_ = cut;
        return part;
    }
    // What is left fits in one part; an empty input comes straight here and gives [0, 0).
    done_ = true;
    return SampleRange{start_, n_};
}

namespace {

std::vector<SampleRange> all_of(PartPlan plan) {
    std::vector<SampleRange> parts;
    while (const auto part = plan.next()) parts.push_back(*part);
    return parts;
}

}  // namespace

std::vector<SampleRange> plan_parts(std::span<const float> samples, uint32_t rate, double max_seconds) {
    return all_of(PartPlan(samples, rate, max_seconds));
}

std::vector<SampleRange> plan_parts_pcm16(std::span<const uint8_t> pcm, uint32_t rate, double max_seconds) {
    return all_of(PartPlan::of_pcm16(pcm, rate, max_seconds));
}

}  // namespace kelmor::audio
