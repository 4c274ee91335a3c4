/*
 * Measures a text against the limit of one part, turns PCM and WAV bytes into float samples, and
 * hands each voice list, voice choice and synthesis to the chosen provider's functions. The Tts
 * methods change no member; what one part must pass to the next lives in the caller's Stitching,
 * which just the ElevenLabs branch receives. synthesize passes the voice on as it stands, so the
 * choice for an empty Mistral voice is made beforehand with resolve_voice.
 */
#include "readaloud/tts.h"

#include "audio/decode.h"
#include "base/text.h"
#include "readaloud/realtime.h"
#include "readaloud/synthesis.h"

namespace kelmor::tts {

bool PartLimit::fits(std::string_view part) const {
    if (bytes && part.size() > *bytes) return false;
    // Each character takes at least one byte, so a short enough text needs
    // no count; a long one is counted only as far as the limit.
    if (part.size() <= chars) return true;
    // With chars = 3, "äöü" is six bytes long and gets past the shortcut above; the count ends at
    // 3 and the part fits. A fourth character makes the count 4 and stops the loop without looking
    // at the rest.
    size_t count = 0;
    for (size_t i = 0; i < part.size();) {
        // The loop has no step of its own: this call moves i past the character.
        text::next_code_point(part, i);
        if (++count > chars) return false;
    }
    return true;
}

// Both bounds pass: 8000 is accepted, 7999 refused. from_wav checks its rate here, while
// from_pcm16 takes the rate it is given unchecked.
Result<void, ProviderError> check_rate(uint32_t rate) {
    if (rate >= kLowestRate && rate <= kHighestRate) return {};
    return unexpected(ProviderError::bad_answer("its audio's rate of " + std::to_string(rate) + " Hz is outside " +
                                                std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) +
                                                " Hz"));
}

Voiced Voiced::from_pcm16(std::span<const uint8_t> bytes, uint32_t rate) {
    Voiced out;
    out.rate = rate;
    out.samples.reserve(bytes.size() / 2);
    // Written as i + 1 < size because size() - 1 would wrap round for empty input. Five bytes give
    // two samples.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first, and the sign appears in the cast to int16_t: the bytes 00 80
        // make 0x8000, which is -32768, and FF 7F make 32767, which becomes exactly 1.0.
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        out.samples.push_back(static_cast<float>(sample) / 32767.0f);
    }
    return out;
}

Result<Voiced, ProviderError> Voiced::from_wav(std::vector<uint8_t> bytes) {
    auto decoded = audio::decode_bytes(std::move(bytes), "wav");
    if (!decoded) {
        if (decoded.error().kind() == audio::DecodeError::Kind::NoAudio) return unexpected(ProviderError::no_answer());
        return unexpected(ProviderError::bad_answer(decoded.error().message()));
    }
    KELMOR_TRY(check_rate(decoded->rate));
    return Voiced{std::move(decoded->samples), decoded->rate};
}

Result<std::vector<VoiceOption>, ProviderError> Tts::voices(TtsProviderId provider, const secrets::ApiKey& key,
                                                            const runtime::CancelToken& cancel) const {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new provider; until it gets a case, it would be treated as Mistral.
    switch (provider) {
        case TtsProviderId::OpenAi: return openai::voices();
        case TtsProviderId::Gemini: return gemini::voices();
        case TtsProviderId::ElevenLabs: return elevenlabs::voices(http_, key, cancel);
        case TtsProviderId::Google: return google::voices(http_, key, cancel);
        case TtsProviderId::Mistral: break;
    }
    return mistral::voices(http_, key, cancel);
}

Result<Voiced, ProviderError> Tts::synthesize(TtsProviderId provider, std::string_view text, std::string_view voice,
                                              float speed, const secrets::ApiKey& key, Stitching& stitching,
                                              const runtime::CancelToken& cancel) const {
    // The lambda runs at once and gathers the branches into one result, so the check for empty
    // audio below is written once. The speed reaches OpenAI and Google; the other branches do not
    // pass it on.
    auto voiced = [&]() -> Result<Voiced, ProviderError> {
        switch (provider) {
            case TtsProviderId::OpenAi:
                return openai::synthesize(http_.endpoints().openai, key, text, voice, speed, realtime_, cancel);
            case TtsProviderId::Gemini: return gemini::synthesize(http_, text, voice, key, cancel);
            case TtsProviderId::ElevenLabs: return elevenlabs::synthesize(http_, text, voice, key, stitching, cancel);
            case TtsProviderId::Google: return google::synthesize(http_, text, voice, speed, key, cancel);
            case TtsProviderId::Mistral: break;
        }
        return mistral::synthesize(http_, text, voice, key, cancel);
    }();
    // A provider's own error passes through unchanged; just a success without samples is replaced.
    if (voiced && voiced->samples.empty()) return unexpected(ProviderError::no_answer());
    return voiced;
}

Result<std::string, ProviderError> Tts::resolve_voice(TtsProviderId provider, std::string_view voice,
                                                      const secrets::ApiKey& key, std::string_view text,
                                                      const runtime::CancelToken& cancel) const {
    // Any other provider's empty voice stays empty, and no request is made for it.
    if (provider != TtsProviderId::Mistral || !voice.empty()) return std::string(voice);
    return mistral::voice_for(http_, key, text, cancel);
}

}  // namespace kelmor::tts
