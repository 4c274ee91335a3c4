// support/silent_audio.h — long silent audio files in a few bytes a minute,
// made here rather than by an encoder: FLAC frames of one constant subframe
// and Ogg Opus packets of empty frames, each a valid stream.
#pragma once

#include <cstdint>
#include <vector>

namespace kelmor::testing {

// Mono 16-bit FLAC of frames of 65,535 zero samples (about 15 bytes each).
// stated_samples goes into STREAMINFO; 0 states no length.
std::vector<uint8_t> silent_flac(uint32_t rate, uint64_t frames, uint64_t stated_samples);

// As silent_flac with no length stated, but of variable block size, each
// frame numbering its first sample one past the frame before's: the
// numbers tell a sample a frame, the frames hold 65,535.
std::vector<uint8_t> misnumbered_flac(uint32_t rate, uint64_t frames);

// Mono Ogg Opus of 120 ms packets of two bytes each (their frames empty),
// at least the seconds long; each page states its true position.
std::vector<uint8_t> silent_ogg_opus(double seconds);

// Ogg of many logical Opus streams of one 120 ms packet each: side by side
// (all headers first, as a grouped file has them) or one after another.
std::vector<uint8_t> silent_ogg_opus_streams(uint32_t streams, bool chained);

}  // namespace kelmor::testing
