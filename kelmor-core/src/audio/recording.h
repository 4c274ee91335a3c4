// audio/recording.h — mono audio in memory and its one way to the held WAV,
// made at once (to_wav) or while the samples arrive (WavStream).
// Guarantees: to_wav always gives 16-bit mono 16000 Hz WAV bytes; a
// WavStream fed a recording in blocks of any sizes gives exactly the bytes
// that to_wav gives for the whole recording.
// Not here: where recordings come from (capture.h, decode.h).
#pragma once

#include "audio/resample.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kelmor::audio {

// The rate of every recording that is held, kept or sent.
inline constexpr uint32_t kTranscriptionRate = 16000;

struct Recording {
    std::vector<float> samples;  // nominally -1 … 1
    uint32_t rate = 0;           // hertz
    // The WAV of these samples when capture already made it while
    // recording (to_wav then hands it out); empty otherwise.
    std::vector<uint8_t> held_wav{};

    // Resampled to 16000 Hz, then encoded as WAV.
    std::vector<uint8_t> to_wav() const&;
    // The same bytes; moves held_wav out instead of copying it.
    std::vector<uint8_t> to_wav() &&;

    // held_wav only repeats the samples, so it is not compared.
    bool operator==(const Recording& other) const { return samples == other.samples && rate == other.rate; }
};

// to_wav block by block: resampled and encoded as the samples arrive, so
// that only the resampler's tail is left when the recording ends.
class WavStream {
public:
    explicit WavStream(uint32_t rate);

    void push(std::span<const float> samples);
    // The samples pushed from now on come at this rate; what the earlier
    // rate left in the resampler is encoded first.
    void change_rate(uint32_t rate);
    // Room for this many more samples of the WAV, so that it is not grown.
    void reserve(size_t samples);
    // The samples encoded so far.
    size_t samples() const;
    // The whole file, header included. The stream is not used afterwards.
    std::vector<uint8_t> finish();

private:
    StreamResampler resampler_;
    std::vector<uint8_t> bytes_;    // a header-sized gap, then the samples
    std::vector<float> resampled_;  // kept between pushes

    void append(std::span<const float> samples);
};

}  // namespace kelmor::audio
