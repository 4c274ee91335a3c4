/*
 * Sends a recording to the chosen provider through a client built over http_ for that one call,
 * either for plain text or for text split by speaker. An error from a client ends the call early
 * and goes back to the caller. A provider without speaker support is no error: that call succeeds
 * with an empty optional.
 */
#include "providers/stt.h"

#include "providers/elevenlabs.h"
#include "providers/mistral.h"
#include "providers/openai.h"
#include "text.h"

namespace kelmor::providers {

Result<std::string, ProviderError> Stt::transcribe(SttProviderId provider, const SttRequest& request,
                                                   const secrets::ApiKey& key,
                                                   const runtime::CancelToken& cancel) const {
    switch (provider) {
        case SttProviderId::Mistral: {
            KELMOR_ASSIGN_OR_RETURN(const auto answer,
                                    mistral::Mistral(http_).ask(request, key, Diarize::off, cancel));
            // trim yields a view into answer, which dies on return, so the text is copied out
            // here.
            return std::string(text::trim(answer.text));
        }
        case SttProviderId::ElevenLabs: {
            KELMOR_ASSIGN_OR_RETURN(const auto answer,
                                    elevenlabs::ElevenLabs(http_).ask(request, key, Diarize::off, cancel));
            return std::string(text::trim(answer.text));
        }
        case SttProviderId::OpenAi:
            // Passed on as it comes, without the trimming done for the two providers above.
            return openai::OpenAi(http_).transcribe(request, key, cancel);
        case SttProviderId::Gemini:
        case SttProviderId::Google:
            break;
    }
    // FIXME: the Gemini and Google Cloud callers are still to come.
    return unexpected(ProviderError::network("this provider cannot transcribe yet"));
}

Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> Stt::transcribe_speakers(
    SttProviderId provider, const SttRequest& request, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel) const {
    switch (provider) {
        case SttProviderId::Mistral: {
            KELMOR_ASSIGN_OR_RETURN(auto turns, mistral::Mistral(http_).transcribe_speakers(request, key, cancel));
            return std::optional(std::move(turns));
        }
        case SttProviderId::ElevenLabs: {
            KELMOR_ASSIGN_OR_RETURN(auto turns,
                                    elevenlabs::ElevenLabs(http_).transcribe_speakers(request, key, cancel));
            return std::optional(std::move(turns));
        }
        // Success without a value, so callers must test the optional before reading segments.
        case SttProviderId::OpenAi:
        case SttProviderId::Gemini:
        case SttProviderId::Google:
            return std::nullopt;
    }
    // Reached only if provider holds a value outside the cases above, since each of them returns.
    return std::nullopt;
}

}  // namespace kelmor::providers
