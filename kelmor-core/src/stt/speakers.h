// stt/speakers.h — speaker turns of a speaker-separated transcript.
// SpeakerSegment is made by the Mistral and ElevenLabs answer readers and
// turned into labelled paragraphs by the speaker formatting.
// Guarantees: formatting is pure and total; any times, NaN included, only
// change the order, the speaking time and the distances between turns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::speakers {

// One turn of one voice. speaker is the provider's label (compared byte for
// byte); text may carry surrounding white space or be empty; start and end
// are seconds from the beginning of the audio, unchecked.
struct SpeakerSegment {
    std::string speaker;
    std::string text;
    double start = 0;
    double end = 0;

    bool operator==(const SpeakerSegment&) const = default;
};

// A kept turn with its speaker number, in time order (text still untrimmed).
struct NumberedTurn {
    size_t number;
    std::string_view text;
};

// Orders the turns by start (IEEE totalOrder, stable), folds voices with less
// than 2 % of the speaking time into the nearest remaining voice and numbers
// the speakers by first appearance. The result views the texts of turns.
std::vector<NumberedTurn> number_speakers(const std::vector<SpeakerSegment>& turns);

// The final text: turns with blank text dropped, consecutive turns of one
// speaker merged, and with two or more speakers each paragraph labelled
// "{label} {n}: " and separated by an empty line; one speaker gives plain text.
std::string format_speakers(const std::vector<SpeakerSegment>& segments, std::string_view label);

}  // namespace kelmor::speakers
