// readaloud/synthesis.h — speech synthesis over HTTPS: one POST with a JSON
// body per part for Gemini, ElevenLabs, Google Cloud Text-to-Speech and
// Mistral, and the decoding of their answers into Voiced.
// Guarantees: nothing is retried and nothing kept between calls; every
// request is bounded by 120 s, body included; the key travels only in its
// header and never shows in an error; the stitching grows only in the last
// step of a successful ElevenLabs part.
// Not here: OpenAI (realtime.h), the choice of provider (Tts::synthesize).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "readaloud/tts.h"
#include "store/secrets.h"

#include <cstdint>
#include <string_view>

namespace kelmor::tts::gemini {
// The rate named by a "rate=" parameter of a media type; 24000 when none
// counts or it is 0.
uint32_t rate_of(std::string_view media_type);
Result<Voiced, providers::ProviderError> synthesize(const providers::Http& http, std::string_view text,
                                                    std::string_view voice, const secrets::ApiKey& key,
                                                    const runtime::CancelToken& cancel);
// The answer's audio, read as synthesize() reads it.
Result<Voiced, providers::ProviderError> read_answer(const json::Parsed& doc);
}  // namespace kelmor::tts::gemini

namespace kelmor::tts::elevenlabs {
Result<Voiced, providers::ProviderError> synthesize(const providers::Http& http, std::string_view text,
                                                    std::string_view voice, const secrets::ApiKey& key,
                                                    Stitching& stitching, const runtime::CancelToken& cancel);
}  // namespace kelmor::tts::elevenlabs

namespace kelmor::tts::google {
// The speaking rate sent: 1.0 for a speed that is not finite, else clamped
// to 0.25…2.0, the range the service takes (it refuses a faster rate).
float speed_of(float speed);
Result<Voiced, providers::ProviderError> synthesize(const providers::Http& http, std::string_view text,
                                                    std::string_view voice, float speed, const secrets::ApiKey& key,
                                                    const runtime::CancelToken& cancel);
}  // namespace kelmor::tts::google

namespace kelmor::tts::mistral {
// An empty voice is chosen for the text first (voice_for).
Result<Voiced, providers::ProviderError> synthesize(const providers::Http& http, std::string_view text,
                                                    std::string_view voice, const secrets::ApiKey& key,
                                                    const runtime::CancelToken& cancel);
}  // namespace kelmor::tts::mistral
