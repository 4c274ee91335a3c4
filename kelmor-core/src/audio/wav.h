// audio/wav.h — the one WAV format the system writes and reads back: 16-bit PCM,
// mono, a 44-byte header and nothing else.
// Guarantees: encode_wav never fails and allocates once; decode_wav accepts
// only PCM mono 16-bit and reports anything else as absent, never partial.
// Not here: other audio files (decode.h), resampling (resample.h).
#pragma once

#include "audio/recording.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelmor::audio {

inline constexpr size_t kWavHeaderSize = 44;

// 44 + 2 × count bytes. Each sample is clamped to ±1, scaled by 32767 and
// rounded half away from zero; NaN becomes 0.
std::vector<uint8_t> encode_wav(std::span<const float> samples, uint32_t rate);

// Samples are v ÷ 32767 without clamping, so -32768 reads as -1.0000305.
std::optional<Recording> decode_wav(std::span<const uint8_t> bytes);

}  // namespace kelmor::audio
