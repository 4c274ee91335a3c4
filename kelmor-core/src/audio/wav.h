// audio/wav.h — the one WAV format the system writes and reads back: 16-bit PCM,
// mono, a 44-byte header and nothing else.
// Guarantees: encode_wav never fails and allocates once; decode_wav accepts
// only PCM mono 16-bit and reports anything else as absent, never partial.
// Not here: other audio files (decode.h), resampling (resample.h).
#pragma once

#include "audio/recording.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelmor::audio {

inline constexpr size_t kWavHeaderSize = 44;

// 44 + 2 × count bytes. Each sample is clamped to ±1, scaled by 32767 and
// rounded half away from zero; NaN becomes 0.
std::vector<uint8_t> encode_wav(std::span<const float> samples, uint32_t rate);

// The 44 header bytes that encode_wav writes for count samples.
std::array<uint8_t, kWavHeaderSize> wav_header(size_t count, uint32_t rate);

// The samples as encode_wav writes them after its header: 2 × count bytes at out.
void encode_pcm(std::span<const float> samples, uint8_t* out);

// The samples of bytes when they are a file exactly as encode_wav writes it
// at this rate: its header, then nothing but the samples.
std::optional<std::span<const uint8_t>> encoded_samples(std::span<const uint8_t> bytes, uint32_t rate);

// Whether 16-bit PCM holds -32768, the one value that decode_wav followed by
// encode_wav does not give back (it comes back as -32767).
bool holds_min_pcm16(std::span<const uint8_t> pcm);

// The PCM as decode_wav followed by encode_wav makes it, without the floats:
// every value as it is, but -32768 as -32767. out has room for pcm.size().
void copy_reencoded(std::span<const uint8_t> pcm, uint8_t* out);

// Samples are v ÷ 32767 without clamping, so -32768 reads as -1.0000305.
std::optional<Recording> decode_wav(std::span<const uint8_t> bytes);

}  // namespace kelmor::audio
