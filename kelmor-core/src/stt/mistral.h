// stt/mistral.h — Mistral speech-to-text: which of its models can
// transcribe a recorded file, the batch transcription request with or
// without speaker separation, and the turns made from its answer.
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
#include <string_view>
#include <vector>

namespace kelmor::providers::mistral {

// A "voxtral" model that is not a real-time one and either transcribes or is
// "voxtral-mini-latest"; the test ignores case, the name keeps its own.
bool is_batch_model(std::string_view model);

// The transcription answer. Nulls are allowed only inside a segment.
struct RawSegment {
    std::optional<std::string> text;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> speaker_id;
};
struct RawAnswer {
    std::string text;
    std::vector<RawSegment> segments;
};
Result<RawAnswer, ProviderError> read_answer(const json::Parsed& doc);

// Speaker turns from the segments that have both times; without any, one
// "speaker_1" turn of the whole text unless that text is blank.
std::vector<speakers::SpeakerSegment> turns(const RawAnswer& answer);

// The batch transcription caller.
class Mistral {
public:
    explicit Mistral(const Http& http) : http_(http) {}

    Result<RawAnswer, ProviderError> ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                         const runtime::CancelToken& cancel) const;
    Result<std::vector<speakers::SpeakerSegment>, ProviderError> transcribe_speakers(
        const SttRequest& request, const secrets::ApiKey& key, const runtime::CancelToken& cancel) const;

private:
    const Http& http_;
};

}  // namespace kelmor::providers::mistral
