// Each output is a dot product of 32 taps with 32 consecutive inputs, summed
// in tap order. Reassociating that sum would change the last bits, so the
// vector paths work across outputs instead: lane i of a register holds output
// g + i, products are formed row by row and transposed, and every lane then
// adds its own products in tap order. The file is built with
// -ffp-contract=off so no multiply-add is ever fused.
#include "audio/resample.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelmor::audio {
namespace {

constexpr int kCentre = 15;                  // tap index of the centre sample
constexpr int kAfter = kTaps - 1 - kCentre;  // 16 taps after it

struct Position {
    int64_t centre;
    int phase;
};

// Output g lies at input position g × step; its phase is the fraction in
// 1/256 steps, rounded half away from zero.
Position locate(uint64_t g, double step) {
    const double pos = static_cast<double>(g) * step;                    // never negative
    auto whole = static_cast<int64_t>(pos);                              // floor, as pos ≥ 0
    const double scaled = (pos - static_cast<double>(whole)) * kPhases;  // exact
    const auto below = static_cast<int>(scaled);
    int phase = below + ((scaled - below) >= 0.5 ? 1 : 0);
    if (phase == kPhases) {
        phase = 0;
        ++whole;
    }
    return {whole, phase};
}

// One output near either end of the input: taps whose sample is not held
// are skipped, which counts the missing samples as silence.
float dot_edge(const float* taps, const float* data, uint64_t offset, uint64_t consumed, int64_t centre) {
    float sum = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
        const int64_t idx = centre - kCentre + j;
        if (idx < 0 || static_cast<uint64_t>(idx) < offset || static_cast<uint64_t>(idx) >= consumed) continue;
        sum += taps[j] * data[static_cast<uint64_t>(idx) - offset];
    }
    return sum;
}

float dot_full(const float* taps, const float* in) {
    float sum = 0.0f;
    for (int j = 0; j < kTaps; ++j) sum += taps[j] * in[j];
    return sum;
}

// Eight outputs whose taps all fall inside the input; taps[i] and in[i] are
// the rows of output i.
using Dot8 = void (*)(const float* const* taps, const float* const* in, float* out);

#if defined(__x86_64__)
void dot8_sse(const float* const* taps, const float* const* in, float* out) {
    for (int half = 0; half < 8; half += 4) {
        const float* const* k = taps + half;
        const float* const* x = in + half;
        __m128 acc = _mm_setzero_ps();
        for (int j = 0; j < kTaps; j += 4) {
            __m128 p0 = _mm_mul_ps(_mm_loadu_ps(k[0] + j), _mm_loadu_ps(x[0] + j));
            __m128 p1 = _mm_mul_ps(_mm_loadu_ps(k[1] + j), _mm_loadu_ps(x[1] + j));
            __m128 p2 = _mm_mul_ps(_mm_loadu_ps(k[2] + j), _mm_loadu_ps(x[2] + j));
            __m128 p3 = _mm_mul_ps(_mm_loadu_ps(k[3] + j), _mm_loadu_ps(x[3] + j));
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // p_m now holds tap j + m of each output
            acc = _mm_add_ps(acc, p0);
            acc = _mm_add_ps(acc, p1);
            acc = _mm_add_ps(acc, p2);
            acc = _mm_add_ps(acc, p3);
        }
        _mm_storeu_ps(out + half, acc);
    }
}

__attribute__((target("avx"))) void dot8_avx(const float* const* taps, const float* const* in, float* out) {
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < kTaps; j += 8) {
        __m256 p[8];
        for (int i = 0; i < 8; ++i) p[i] = _mm256_mul_ps(_mm256_loadu_ps(taps[i] + j), _mm256_loadu_ps(in[i] + j));
        // 8 × 8 transpose: afterwards r[m] holds tap j + m of each output.
        const __m256 t0 = _mm256_unpacklo_ps(p[0], p[1]), t1 = _mm256_unpackhi_ps(p[0], p[1]);
        const __m256 t2 = _mm256_unpacklo_ps(p[2], p[3]), t3 = _mm256_unpackhi_ps(p[2], p[3]);
        const __m256 t4 = _mm256_unpacklo_ps(p[4], p[5]), t5 = _mm256_unpackhi_ps(p[4], p[5]);
        const __m256 t6 = _mm256_unpacklo_ps(p[6], p[7]), t7 = _mm256_unpackhi_ps(p[6], p[7]);
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        const __m256 r[8] = {
            _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
            _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
            _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
            _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31),
        };
        for (const __m256& v : r) acc = _mm256_add_ps(acc, v);
    }
    _mm256_storeu_ps(out, acc);
}

Dot8 dot8_baseline() { return dot8_sse; }

Dot8 pick_dot8() {
    if (__builtin_cpu_supports("avx")) return dot8_avx;
    return dot8_sse;
}
#else
void dot8_scalar(const float* const* taps, const float* const* in, float* out) {
    for (int i = 0; i < 8; ++i) out[i] = dot_full(taps[i], in[i]);
}

Dot8 dot8_baseline() { return dot8_scalar; }
Dot8 pick_dot8() { return dot8_scalar; }
#endif

Dot8 dot8 = pick_dot8();

struct Converter {
    double step;
    const KernelTable& kernels;
};

// Appends outputs emitted … target - 1 computed from the input samples with
// stream indices offset … consumed - 1 (held at data). Without flush it stops
// at the first output whose last tap is not there yet. Returns the new count
// of emitted outputs.
uint64_t emit_outputs(const Converter& c, const float* data, uint64_t offset, uint64_t consumed, uint64_t emitted,
                      uint64_t target, bool flush, std::vector<float>& out) {
    if (emitted >= target) return emitted;
    out.reserve(out.size() + static_cast<size_t>(target - emitted));
    const auto in_range = [&](int64_t centre) {
        return centre - kCentre >= 0 && static_cast<uint64_t>(centre - kCentre) >= offset &&
               static_cast<uint64_t>(centre + kAfter) < consumed;
    };
    uint64_t g = emitted;
    while (g < target) {
        const Position first = locate(g, c.step);
        if (!flush && static_cast<uint64_t>(first.centre + kAfter) >= consumed) break;
        if (target - g >= 8 && in_range(first.centre)) {
            Position pos[8];
            pos[0] = first;
            for (int i = 1; i < 8; ++i) pos[i] = locate(g + i, c.step);
            // Centres never decrease, so the last one decides for all eight.
            if (in_range(pos[7].centre)) {
                const float* taps[8];
                const float* in[8];
                for (int i = 0; i < 8; ++i) {
                    taps[i] = c.kernels[pos[i].phase].data();
                    in[i] = data + (static_cast<uint64_t>(pos[i].centre - kCentre) - offset);
                }
                float block[8];
                dot8(taps, in, block);
                out.insert(out.end(), block, block + 8);
                g += 8;
                continue;
            }
        }
        const float* taps = c.kernels[first.phase].data();
        out.push_back(in_range(first.centre)
                          ? dot_full(taps, data + (static_cast<uint64_t>(first.centre - kCentre) - offset))
                          : dot_edge(taps, data, offset, consumed, first.centre));
        ++g;
    }
    return g;
}

uint64_t output_count(uint64_t consumed, double ratio) {
    return text::saturating_cast<uint64_t>(std::floor(static_cast<double>(consumed) * ratio));
}

bool passes_through(uint32_t from, uint32_t to) { return from == 0 || to == 0 || from == to; }

double ratio_of(uint32_t from, uint32_t to) { return static_cast<double>(to) / static_cast<double>(from); }

}  // namespace

void use_baseline_simd_for_testing(bool on) { dot8 = on ? dot8_baseline() : pick_dot8(); }

KernelTable kernels(double cutoff) {
    KernelTable table(kPhases);
    for (int p = 0; p < kPhases; ++p) {
        const double frac = p * 0.00390625;
        double taps[kTaps];
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = k - kCentre - frac;
            const double cx = cutoff * x;
            const double sinc = std::fabs(cx) < 1e-12
                                    ? cutoff
                                    : cutoff * std::sin(std::numbers::pi * cx) / (std::numbers::pi * cx);
            const double u = x * 0.0625;
            const double window = std::fabs(u) < 1.0 ? 0.42 + 0.5 * std::cos(std::numbers::pi * u) +
                                                           0.08 * std::cos(2.0 * std::numbers::pi * u)
                                                     : 0.0;
            taps[k] = sinc * window;
            sum += taps[k];
        }
        for (int k = 0; k < kTaps; ++k) table[p][k] = static_cast<float>(taps[k] / sum);
    }
    return table;
}

StreamResampler::StreamResampler(uint32_t from, uint32_t to) : passthrough_(passes_through(from, to)) {
    if (passthrough_) return;
    ratio_ = ratio_of(from, to);
    step_ = 1.0 / ratio_;
    kernels_ = kernels(0.9 * std::min(ratio_, 1.0));
}

std::vector<float> StreamResampler::push(std::span<const float> samples) {
    std::vector<float> out;
    push(samples, out);
    return out;
}

void StreamResampler::push(std::span<const float> samples, std::vector<float>& out) {
    if (passthrough_) {
        out.insert(out.end(), samples.begin(), samples.end());
        return;
    }
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    consumed_ += samples.size();
    emit(false, out);
}

std::vector<float> StreamResampler::finish() {
    std::vector<float> out;
    if (!passthrough_) emit(true, out);
    return out;
}

void StreamResampler::emit(bool flush, std::vector<float>& out) {
    const Converter c{step_, kernels_};
    emitted_ = emit_outputs(c, buffer_.data(), offset_, consumed_, emitted_, output_count(consumed_, ratio_), flush,
                            out);

    // Keep only what the next output can still reach.
    const int64_t keep_from = std::max<int64_t>(locate(emitted_, step_).centre - kCentre, 0);
    if (static_cast<uint64_t>(keep_from) > offset_) {
        const uint64_t drop = std::min<uint64_t>(static_cast<uint64_t>(keep_from) - offset_, buffer_.size());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(drop));
        offset_ += drop;
    }
}

size_t resampled_count(size_t count, uint32_t from, uint32_t to) {
    if (passes_through(from, to)) return count;
    return static_cast<size_t>(output_count(count, ratio_of(from, to)));
}

void resample_in_chunks(std::span<const float> samples, uint32_t from, uint32_t to,
                        const std::function<void(std::span<const float>)>& take) {
    constexpr size_t kChunk = 4096;
    if (passes_through(from, to)) {
        for (size_t at = 0; at < samples.size(); at += kChunk)
            take(samples.subspan(at, std::min(kChunk, samples.size() - at)));
        return;
    }
    // Every output is computed from the whole input, so where the chunks
    // end changes none of them.
    const double ratio = ratio_of(from, to);
    const KernelTable table = kernels(0.9 * std::min(ratio, 1.0));
    const Converter c{1.0 / ratio, table};
    const uint64_t total = output_count(samples.size(), ratio);
    std::vector<float> chunk;
    chunk.reserve(kChunk);
    for (uint64_t done = 0; done < total;) {
        chunk.clear();
        done = emit_outputs(c, samples.data(), 0, samples.size(), done, std::min<uint64_t>(total, done + kChunk), true,
                            chunk);
        take(chunk);
    }
}

std::vector<float> resample(std::span<const float> samples, uint32_t from, uint32_t to) {
    if (samples.empty()) return {};
    if (passes_through(from, to)) return {samples.begin(), samples.end()};
    // The same outputs as pushing everything into a StreamResampler and
    // finishing it, read straight from the input instead of a copy of it.
    const double ratio = ratio_of(from, to);
    const KernelTable table = kernels(0.9 * std::min(ratio, 1.0));
    const Converter c{1.0 / ratio, table};
    std::vector<float> out;
    emit_outputs(c, samples.data(), 0, samples.size(), 0, output_count(samples.size(), ratio), true, out);
    return out;
}

}  // namespace kelmor::audio
