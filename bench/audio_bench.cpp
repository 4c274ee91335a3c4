// Resampling against libsoxr at its HQ setting, and WAV encoding against a
// plain copy of its output size, each on ten minutes of audio.
#include "audio/resample.h"
#include "audio/wav.h"
#include "compare.h"
#include "paired.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace kelmor::audio;

constexpr double kSeconds = 600;
constexpr uint32_t kTo = 16000;

// Speech-like test input: a few tones and some noise, at about -12 dBFS.
const std::vector<float>& input(uint32_t rate) {
    static std::map<uint32_t, std::vector<float>> cache;
    auto& v = cache[rate];
    if (v.empty()) {
        std::mt19937 gen(rate);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        v.resize(static_cast<size_t>(kSeconds * rate));
        for (size_t i = 0; i < v.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            v[i] = static_cast<float>(0.15 * std::sin(2 * std::numbers::pi * 220 * t) +
                                      0.08 * std::sin(2 * std::numbers::pi * 1370 * t)) +
                   noise(gen);
        }
    }
    return v;
}

void report_rate(benchmark::State& state, size_t samples) {
    state.counters["in samples/s"] = benchmark::Counter(static_cast<double>(samples),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

void BM_resample_oneshot(benchmark::State& state) {
    const auto from = static_cast<uint32_t>(state.range(0));
    const auto& in = input(from);
    for (auto _ : state) benchmark::DoNotOptimize(resample(in, from, kTo));
    report_rate(state, in.size());
}

soxr_io_spec_t float_io() { return soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I); }

void BM_soxr_hq_oneshot(benchmark::State& state) {
    const auto from = static_cast<uint32_t>(state.range(0));
    const auto& in = input(from);
    std::vector<float> out(static_cast<size_t>(in.size() * static_cast<double>(kTo) / from) + 64);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_io_spec_t io = float_io();
    for (auto _ : state) {
        size_t done = 0;
        if (soxr_oneshot(from, kTo, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                         nullptr)) {
            state.SkipWithError("soxr failed");
        }
        benchmark::DoNotOptimize(done);
    }
    report_rate(state, in.size());
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Ours fed 10 ms blocks, then finished; each block's output is dropped.
size_t stream_blocks(const std::vector<float>& in, uint32_t from) {
    const size_t block = from / 100;
    StreamResampler s(from, kTo);
    size_t total = 0;
    for (size_t i = 0; i < in.size(); i += block)
        total += s.push(std::span(in).subspan(i, std::min(block, in.size() - i))).size();
    return total + s.finish().size();
}

// soxr fed the same blocks into one buffer of a block's size, then flushed.
size_t soxr_blocks(const std::vector<float>& in, uint32_t from, std::vector<float>& out) {
    const size_t block = from / 100;
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_io_spec_t io = float_io();
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(from, kTo, 1, &err, &io, &q, nullptr);
    if (err) fail("soxr failed");
    size_t total = 0;
    for (size_t i = 0; i <= in.size(); i += block) {
        const bool last = i >= in.size();
        const size_t n = last ? 0 : std::min(block, in.size() - i);
        size_t used = 0, done = 0;
        do {  // a null input flushes
            soxr_process(s, last ? nullptr : in.data() + i, n, &used, out.data(), out.size(), &done);
            total += done;
        } while (last && done > 0);
    }
    soxr_delete(s);
    return total;
}

// The streaming form against soxr fed the same blocks, pair by pair
// (paired.h): the two are close enough that a load changing between two
// separate runs decided the ratio.
void BM_resample_blocks(benchmark::State& state) {
    const auto from = static_cast<uint32_t>(state.range(0));
    const auto& in = input(from);
    std::vector<float> out(from / 100);
    kelmor::bench::paired(
        state, "soxr blocks", [&] { benchmark::DoNotOptimize(stream_blocks(in, from)); },
        [&] { benchmark::DoNotOptimize(soxr_blocks(in, from, out)); });
    report_rate(state, in.size());
}

// What resample() does with soxr: the whole output in one buffer sized once
// for it and made in the call (not zero-filled, as resample()'s is not), fed
// in the same 10 ms blocks as the streaming comparison.
void BM_soxr_hq_blocks_whole(benchmark::State& state) {
    const auto from = static_cast<uint32_t>(state.range(0));
    const auto& in = input(from);
    const size_t block = from / 100;
    const size_t room = static_cast<size_t>(static_cast<double>(in.size()) * kTo / from) + 64;
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_io_spec_t io = float_io();
    for (auto _ : state) {
        const std::unique_ptr<float[]> out(new float[room]);
        soxr_error_t err = nullptr;
        soxr_t s = soxr_create(from, kTo, 1, &err, &io, &q, nullptr);
        if (err) {
            state.SkipWithError("soxr failed");
            break;
        }
        size_t total = 0;
        for (size_t i = 0; i <= in.size() && total < room; i += block) {
            const bool last = i >= in.size();
            const size_t n = last ? 0 : std::min(block, in.size() - i);
            size_t used = 0, done = 0;
            do {  // a null input flushes
                soxr_process(s, last ? nullptr : in.data() + i, n, &used, out.get() + total, room - total, &done);
                total += done;
            } while (last && done > 0 && total < room);
        }
        soxr_delete(s);
        benchmark::DoNotOptimize(out.get());
        benchmark::DoNotOptimize(total);
    }
    report_rate(state, in.size());
}

void BM_encode_wav(benchmark::State& state) {
    const auto& in = input(kTo);
    for (auto _ : state) benchmark::DoNotOptimize(encode_wav(in, kTo));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kWavHeaderSize + 2 * in.size()));
}

// The anchor: copying the same number of bytes into a fresh buffer.
void BM_memcpy_wav_size(benchmark::State& state) {
    const auto& in = input(kTo);
    const size_t size = kWavHeaderSize + 2 * in.size();
    std::vector<uint8_t> src(size, 1);
    for (auto _ : state) {
        std::vector<uint8_t> dst(size);
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_resample_oneshot)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_soxr_hq_oneshot)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_resample_blocks)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_soxr_hq_blocks_whole)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encode_wav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy_wav_size)->Unit(benchmark::kMillisecond)->UseRealTime();

using kelmor::bench::compare;
// soxr one-shot is several times slower than soxr fed in blocks, so both
// forms of ours are held to soxr fed in the same 10 ms blocks as ours: the
// one-shot one to soxr making the whole output in memory as resample()
// does (on a machine where first touching fresh memory is dear, that alone
// is more than half the time), the streaming one to soxr keeping none.
const bool kCompared = compare("BM_resample_oneshot/48000/real_time", "BM_soxr_hq_blocks_whole/48000/real_time", 1.0) &&
                       compare("BM_resample_oneshot/44100/real_time", "BM_soxr_hq_blocks_whole/44100/real_time", 1.0) &&
                       kelmor::bench::goal("BM_resample_blocks/48000/manual_time", "÷ soxr blocks", 1.0) &&
                       kelmor::bench::goal("BM_resample_blocks/44100/manual_time", "÷ soxr blocks", 1.0) &&
                       compare("BM_encode_wav/real_time", "BM_memcpy_wav_size/real_time", 3.0);

}  // namespace
