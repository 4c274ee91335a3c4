// audio/recording.h — mono audio in memory and its one way to the held WAV.
// Guarantees: to_wav always gives 16-bit mono 16000 Hz WAV bytes.
// Not here: where recordings come from (capture.h, decode.h).
#pragma once

#include <cstdint>
#include <vector>

namespace kelmor::audio {

// The rate of every recording that is held, kept or sent.
inline constexpr uint32_t kTranscriptionRate = 16000;

struct Recording {
    std::vector<float> samples;  // nominally -1 … 1
    uint32_t rate = 0;           // hertz

    // Resampled to 16000 Hz, then encoded as WAV.
    std::vector<uint8_t> to_wav() const;

    bool operator==(const Recording&) const = default;
};

}  // namespace kelmor::audio
