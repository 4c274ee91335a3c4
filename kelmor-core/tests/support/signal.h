// support/signal.h — measuring test audio: the frequency of a tone and its peak.
#pragma once

#include <cstdint>
#include <vector>

namespace kelmor::testing {

// The frequency of a steady tone, from its rising crossings of the middle
// half of the samples; a crossing counts only after the signal went below
// -30 % and then above +30 % of that part's peak, so edges, encoder
// priming and noise do not count. 0 when there are fewer than two.
double tone_frequency(const std::vector<float>& samples, uint32_t rate);

// The frequency of a steady tone from the spacing of its rising crossings
// (counted as above): the mean of the spacings near their median, so that a
// stretch of sound lost on the way (a busy machine's dropped period) changes
// a spacing or two, not the result.
double steady_tone_frequency(const std::vector<float>& samples, uint32_t rate);

// The largest absolute sample.
float peak(const std::vector<float>& samples);

// The middle half, away from the edges where codecs and resamplers ring.
std::vector<float> middle(const std::vector<float>& samples);

}  // namespace kelmor::testing
