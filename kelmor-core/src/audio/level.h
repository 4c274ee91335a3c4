// audio/level.h — the loudness of a block of samples for the recording meter.
// Guarantees: 0 … 1 for numbers (-60 dBFS and below → 0, 0 dBFS and above
// → 1); a block holding NaN gives NaN, which callers ignore. No allocation.
#pragma once

#include <span>

namespace kelmor::audio {

float level(std::span<const float> samples);

}  // namespace kelmor::audio
