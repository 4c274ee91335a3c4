// stt/google.h — Google Cloud Speech-to-Text: the recognition
// settings, the synchronous request with the audio in Base64, and the
// joining of the recognised texts.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"
#include "stt/stt.h"

#include <string>
#include <vector>

namespace kelmor::providers::google {

// The recognition settings; a map, so written with sorted member names.
json::Json config(const SttRequest& request);

// The first alternative's transcript of every result that has one; no null
// is accepted anywhere in the answer.
Result<std::vector<std::string>, ProviderError> read_transcripts(const json::Parsed& doc);

class Google {
public:
    explicit Google(const Http& http) : http_(http) {}

    // The transcripts joined with single spaces, trimmed; may be empty.
    Result<std::string, ProviderError> transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                  const runtime::CancelToken& cancel) const;

private:
    const Http& http_;
};

}  // namespace kelmor::providers::google
