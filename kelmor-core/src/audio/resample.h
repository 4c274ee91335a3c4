// audio/resample.h — mono float audio between two sample rates: a windowed-sinc
// interpolator over a table of 256 fractional phases × 32 taps.
// Guarantees: StreamResampler fed in blocks of any sizes and then finished
// gives exactly the samples of one resample() call over the whole input, and
// resample() gives exactly floor(n × to ÷ from) samples. Each output is the
// single-precision sum of its 32 products taken in tap order, on every CPU.
// Not here: WAV (wav.h), the live stream's PCM (dictation/live.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kelmor::audio {

inline constexpr int kPhases = 256;
inline constexpr int kTaps = 32;
using KernelTable = std::vector<std::array<float, kTaps>>;  // kPhases rows

// The tap table for a cutoff relative to the input's Nyquist frequency;
// every phase's taps add up to 1.
KernelTable kernels(double cutoff);

// A copy when a rate is 0 or the rates are equal.
std::vector<float> resample(std::span<const float> samples, uint32_t from, uint32_t to);

// How many samples resample() gives for count input samples.
size_t resampled_count(size_t count, uint32_t from, uint32_t to);

// resample()'s output handed to take a few thousand samples at a time, in
// order, so that a caller that only encodes it never holds it whole.
void resample_in_chunks(std::span<const float> samples, uint32_t from, uint32_t to,
                        const std::function<void(std::span<const float>)>& take);

// Runs the conversion on the code path for CPUs without AVX.
void use_baseline_simd_for_testing(bool on);

// Conversion fed block by block, with a look-ahead of 17 input samples and
// memory bounded by about 32 samples plus the newest block.
class StreamResampler {
public:
    // Passes samples through when a rate is 0 or the rates are equal.
    StreamResampler(uint32_t from, uint32_t to);

    // The output samples that became computable.
    std::vector<float> push(std::span<const float> samples);
    // The same, appended to out (a buffer the caller keeps).
    void push(std::span<const float> samples, std::vector<float>& out);
    // The remaining output, the missing input after the end counted as
    // silence. The resampler is not used afterwards.
    std::vector<float> finish();

    bool passthrough() const { return passthrough_; }

private:
    bool passthrough_;
    double ratio_ = 0;  // output samples per input sample
    double step_ = 0;   // input samples per output sample
    KernelTable kernels_;
    std::vector<float> buffer_;  // stream indices offset_ … consumed_ - 1
    uint64_t offset_ = 0;
    uint64_t consumed_ = 0;
    uint64_t emitted_ = 0;

    void emit(bool flush, std::vector<float>& out);
};

}  // namespace kelmor::audio
