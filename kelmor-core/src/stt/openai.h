// stt/openai.h — OpenAI transcription: one request with a chosen
// language, or up to three without one (a first answer, then a chunking
// and a pinning follow-up), choosing among the answers by their words; and
// the name rules of OpenAI's transcription models.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"
#include "stt/stt.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::providers::openai {

// What the caller takes from one answer.
struct Answer {
    std::string text;  // exactly as received
    // Nothing when the answer had no list; codes in answer order, empty
    // and missing codes left out.
    std::optional<std::vector<std::string>> languages;
    double seconds = 0;
};
Result<Answer, ProviderError> read_answer(const json::Parsed& doc);

using Fields = std::vector<std::pair<std::string, std::string>>;

// False for models whose names start with "whisper-" or "gpt-4o".
bool takes_language_list(std::string_view model);
// The one field naming a language: "languages[]" or "language".
Fields told(std::string_view model, std::string_view code);
// Maximal runs of characters that are not White_Space.
size_t words_in(std::string_view text);
// A model list entry that transcribes files: "whisper" or "transcribe" in
// any case, and none of "realtime", "live", "diarize".
bool is_file_model(std::string_view name);

class OpenAi {
public:
    explicit OpenAi(const Http& http) : http_(http) {}

    Result<Answer, ProviderError> ask(const http::Borrowed& audio, std::string_view model,
                                      std::span<const std::string> terms, const Fields& extra,
                                      const secrets::ApiKey& key, const runtime::CancelToken& cancel) const;
    // One more request; on success the answer is appended and its index
    // returned. A failure gives no index when an earlier answer has a word,
    // and the error otherwise.
    Result<std::optional<size_t>, ProviderError> follow_up(std::vector<Answer>& answers, const http::Borrowed& audio,
                                                           std::string_view model, std::span<const std::string> terms,
                                                           const Fields& extra, const secrets::ApiKey& key,
                                                           const runtime::CancelToken& cancel) const;
    Result<std::string, ProviderError> transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                  const runtime::CancelToken& cancel) const;

private:
    const Http& http_;
};

}  // namespace kelmor::providers::openai
