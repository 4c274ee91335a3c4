// stt/elevenlabs.h — ElevenLabs speech-to-text: one request with or
// without speaker separation, and the grouping of its words into turns.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"
#include "stt/speakers.h"
#include "stt/stt.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor::providers::elevenlabs {

// The answer. Nulls are allowed only inside a word.
struct RawWord {
    std::optional<std::string> text;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> type;
    std::optional<std::string> speaker_id;
};
struct RawAnswer {
    std::string text;
    std::vector<RawWord> words;
};
Result<RawAnswer, ProviderError> read_answer(const json::Parsed& doc);

// Consecutive words of one speaker form a turn; "spacing" entries join the
// last turn; without any turn, one "speaker_0" turn of the whole text unless
// that text is blank.
std::vector<speakers::SpeakerSegment> turns(const RawAnswer& answer);

class ElevenLabs {
public:
    explicit ElevenLabs(const Http& http) : http_(http) {}

    Result<RawAnswer, ProviderError> ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                         const runtime::CancelToken& cancel) const;
    Result<std::vector<speakers::SpeakerSegment>, ProviderError> transcribe_speakers(
        const SttRequest& request, const secrets::ApiKey& key, const runtime::CancelToken& cancel) const;

private:
    const Http& http_;
};

}  // namespace kelmor::providers::elevenlabs
