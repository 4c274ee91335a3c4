// speakers.h — speaker turns of a speaker-separated transcript.
// SpeakerSegment is made by the Mistral and ElevenLabs answer readers and
// turned into labelled paragraphs by the speaker formatting.
#pragma once

#include <string>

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

}  // namespace kelmor::speakers
