/*
 * Sends each speech-to-text task to the client of the chosen provider, all built on the same http_
 * object. Transcription and speaker turns go through the provider classes, while key checks and
 * model lists are plain GET requests to a "/models" address, limited by list_timeout_. Errors
 * travel back through KELMOR_ASSIGN_OR_RETURN or as the provider's own result; only validate_key
 * turns them into a status. The methods are const and keep nothing between calls.
 */
#include "stt/stt.h"

#include "base/text.h"
#include "net/answer.h"
#include "stt/elevenlabs.h"
#include "stt/gemini.h"
#include "stt/google.h"
#include "stt/mistral.h"
#include "stt/openai.h"

#include <algorithm>

namespace kelmor::providers {

Result<std::string, ProviderError> Stt::transcribe(SttProviderId provider, const SttRequest& request,
                                                   const secrets::ApiKey& key,
                                                   const runtime::CancelToken& cancel) const {
    switch (provider) {
        case SttProviderId::Mistral: {
            // ask yields a whole answer rather than plain text, so the text is taken out and
            // trimmed here; a failed ask leaves the method at this line.
            KELMOR_ASSIGN_OR_RETURN(const auto answer, mistral::Mistral(http_).ask(request, key, Diarize::off, cancel));
            return std::string(text::trim(answer.text));
        }
        case SttProviderId::ElevenLabs: {
            KELMOR_ASSIGN_OR_RETURN(const auto answer,
                                    elevenlabs::ElevenLabs(http_).ask(request, key, Diarize::off, cancel));
            return std::string(text::trim(answer.text));
        }
        case SttProviderId::OpenAi: return openai::OpenAi(http_).transcribe(request, key, cancel);
        case SttProviderId::Gemini: {
            // The request is const, so the model is replaced in a copy. The copy shares the audio
            // through its span and owner, so no recording is duplicated.
            SttRequest usable = request;
            const std::string model = gemini::usable_model(request.model);
            // usable.model is only a view, so the string model must stay alive until transcribe
            // returns.
            usable.model = model;
            return gemini::Gemini(http_).transcribe(usable, key, cancel);
        }
        case SttProviderId::Google: return google::Google(http_).transcribe(request, key, cancel);
    }
    // Reached only if provider holds none of the listed values.
    return unexpected(ProviderError::network("unknown provider"));
}

Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> Stt::transcribe_speakers(
    SttProviderId provider, const SttRequest& request, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel) const {
    switch (provider) {
        case SttProviderId::Mistral: {
            KELMOR_ASSIGN_OR_RETURN(auto turns, mistral::Mistral(http_).transcribe_speakers(request, key, cancel));
            // The optional tells "separated, perhaps with no turns" apart from "this provider does
            // not separate speakers".
            return std::optional(std::move(turns));
        }
        case SttProviderId::ElevenLabs: {
            KELMOR_ASSIGN_OR_RETURN(auto turns,
                                    elevenlabs::ElevenLabs(http_).transcribe_speakers(request, key, cancel));
            return std::optional(std::move(turns));
        }
        case SttProviderId::OpenAi:
        case SttProviderId::Gemini:
        // An empty optional is a success, not an error, so a caller has to test both the result
        // and the optional inside it.
        case SttProviderId::Google: return std::nullopt;
    }
    return std::nullopt;
}

keys::KeyStatus Stt::validate_key(secrets::KeyGroup group, const secrets::ApiKey& key,
                                  const runtime::CancelToken& cancel) const {
    const auto& e = http_.endpoints();
    const std::string k(key.text());
    // The groups differ in address and in the header that carries the key, so the lambda only
    // builds the request; timeout, sending and evaluation below are common to all.
    auto req = [&] {
        switch (group) {
            case secrets::KeyGroup::OpenAi: return http_.get(e.openai + "/models").bearer(k);
            case secrets::KeyGroup::Google: return http_.get(e.gemini + "/models").header("x-goog-api-key", k);
            case secrets::KeyGroup::Mistral: return http_.get(e.mistral + "/models").bearer(k);
            case secrets::KeyGroup::ElevenLabs: return http_.get(e.elevenlabs + "/models").header("xi-api-key", k);
            // Leaves the switch for the return below it, which also gives the lambda a value on
            // every path.
            case secrets::KeyGroup::Anthropic: break;
        }
        return http_.get(e.anthropic + "/models").header("x-api-key", k).header("anthropic-version", "2026-10-21");
    }();
    req.timeout(list_timeout_);
    // The body is never read; dropping the response abandons it.
    const auto sent = http::send(std::move(req), key, cancel);
    // A null pointer reports success. On failure the pointer refers into sent, which lives until
    // this statement has finished.
    return keys::KeyStatus::from_check(sent ? nullptr : &sent.error());
}

// Shared by the providers that take the key as a bearer token. Sending, parsing and reading the
// ids run in that order, and the first of the three to fail decides the error returned.
Result<std::vector<std::string>, ProviderError> Stt::model_ids(const std::string& base, const secrets::ApiKey& key,
                                                               const runtime::CancelToken& cancel) const {
    auto req = http_.get(base + "/models").bearer(key.text()).timeout(list_timeout_);
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    return answer::model_ids(doc);
}

Result<std::vector<std::string>, ProviderError> Stt::models(SttProviderId provider, const secrets::ApiKey& key,
                                                            const runtime::CancelToken& cancel) const {
    switch (provider) {
        case SttProviderId::OpenAi: {
            KELMOR_ASSIGN_OR_RETURN(auto ids, model_ids(http_.endpoints().openai, key, cancel));
            // The service's list is cut down to the models is_file_model accepts; if none is left,
            // the answer is an empty list and not an error.
            std::erase_if(ids, [](const std::string& id) { return !openai::is_file_model(id); });
            std::sort(ids.begin(), ids.end());
            return ids;
        }
        case SttProviderId::Mistral: {
            KELMOR_ASSIGN_OR_RETURN(auto ids, model_ids(http_.endpoints().mistral, key, cancel));
            std::erase_if(ids, [](const std::string& id) { return !mistral::is_batch_model(id); });
            // Must come before unique, which removes only neighbouring duplicates: b, a, b becomes
            // a, b, b and then a, b.
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return ids;
        }
        // The key is not looked at for the fixed lists, so getting one says nothing about whether
        // the key works. The first entry of each equals the provider's default_model.
        case SttProviderId::Gemini: return std::vector<std::string>{"gemini-3.5-flash-lite", "gemini-3.8-flash"};
        case SttProviderId::Google: return std::vector<std::string>{"latest_long", "latest_short"};
        case SttProviderId::ElevenLabs: return std::vector<std::string>{"scribe_v2"};
    }
    return std::vector<std::string>{};
}

}  // namespace kelmor::providers
