/*
 * Picks each provider's default speech-to-text model and replaces a stored name the provider
 * cannot use with that default, leaving the whole decision to the gemini functions for Gemini.
 */
#include "stt/provider_id.h"

#include "stt/gemini.h"
#include "stt/mistral.h"

namespace kelmor::providers {

std::string_view SttProviderId::default_model() const {
    switch (*this) {
        case OpenAi: return "gpt-transcribe";
        case Gemini: return "gemini-3.5-flash-lite";
        case Mistral: return "voxtral-mini-latest";
        case Google: return "latest_long";
        case ElevenLabs: return "scribe_v2";
    }
    return "voxtral-mini-latest";
}

std::string SttProviderId::usable_model(std::string_view stored) const {
    bool kept = false;
    switch (*this) {
        // Any non-empty name is kept for OpenAi, so only an empty one becomes "gpt-transcribe".
        case OpenAi: kept = !stored.empty(); break;
        case Gemini: return gemini::usable_model(stored);
        case Mistral: kept = mistral::is_batch_model(stored); break;
        case Google: kept = stored == "latest_short" || stored == "latest_long"; break;
        case ElevenLabs: kept = stored == "scribe_v2"; break;
    }
    // Copied into a string, so the result does not depend on the buffer behind stored.
    return std::string(kept ? stored : default_model());
}

}  // namespace kelmor::providers
