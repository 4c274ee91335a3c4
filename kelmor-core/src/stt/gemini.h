// stt/gemini.h — Gemini transcription: the models it may be asked
// for, the written instruction, the request with the audio inline, and the
// reading of the first part of the first candidate.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"
#include "stt/stt.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor::providers::gemini {

// The model when it is one of the two Gemini transcription models, otherwise
// "gemini-3.5-flash-lite".
std::string usable_model(std::string_view model);

// The instruction sent beside the audio: the fixed opening, the language
// (or fallback) sentence, the fixed closing and, with terms, all of them.
std::string instruction(const SttRequest& request);

// The text of the first candidate's first part, if there is one; the whole
// answer is read, so a malformed later candidate still refuses it.
Result<std::optional<std::string>, ProviderError> read_first_text(const json::Parsed& doc);

class Gemini {
public:
    explicit Gemini(const Http& http) : http_(http) {}

    // The text trimmed; an empty one is NoTranscript.
    Result<std::string, ProviderError> transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                  const runtime::CancelToken& cancel) const;

private:
    const Http& http_;
};

}  // namespace kelmor::providers::gemini
