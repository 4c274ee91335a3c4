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
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::providers::mistral {

// A "voxtral" model that is not a real-time one and either transcribes or is
// "voxtral-mini-latest"; the test ignores case, the name keeps its own.
bool is_batch_model(std::string_view model);

// The Voxtral 3 batch models ("voxtral-mini-transcribe-3", "…-3-0", and
// the aliases "voxtral-mini-transcribe-latest" and
// "voxtral-small-transcribe-latest") take phrases as hints; the earlier
// ones refuse an item with white space or a comma. The test ignores case.
bool takes_phrases(std::string_view model);

// The "context_bias" items for the model, in the terms' order: each term as
// it stands for a model that takes phrases, else its words joined by "_"
// without white space or commas; an item that is empty or already there is
// left out, and at most 100 are given.
std::vector<std::string> context_bias(std::span<const std::string> terms, std::string_view model);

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

// The batch transcription caller. A request the service refuses for its
// hints (400 or 422 naming "context_bias") is sent once more without them.
class Mistral {
public:
    explicit Mistral(const Http& http) : http_(http) {}

    Result<RawAnswer, ProviderError> ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                         const runtime::CancelToken& cancel) const;
    Result<std::vector<speakers::SpeakerSegment>, ProviderError> transcribe_speakers(
        const SttRequest& request, const secrets::ApiKey& key, const runtime::CancelToken& cancel) const;

private:
    Result<RawAnswer, ProviderError> ask_once(const SttRequest& request, const std::string& model,
                                              std::span<const std::string> bias, const secrets::ApiKey& key,
                                              Diarize diarize, const runtime::CancelToken& cancel) const;

    const Http& http_;
};

}  // namespace kelmor::providers::mistral
