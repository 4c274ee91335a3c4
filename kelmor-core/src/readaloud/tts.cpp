#include "readaloud/tts.h"

#include "audio/decode.h"
#include "base/text.h"

namespace kelmor::tts {

bool PartLimit::fits(std::string_view part) const {
    if (bytes && part.size() > *bytes) return false;
    // Each character takes at least one byte, so a short enough text needs
    // no count; a long one is counted only as far as the limit.
    if (part.size() <= chars) return true;
    size_t count = 0;
    for (size_t i = 0; i < part.size();) {
        text::next_code_point(part, i);
        if (++count > chars) return false;
    }
    return true;
}

Voiced Voiced::from_pcm16(std::span<const uint8_t> bytes, uint32_t rate) {
    Voiced out;
    out.rate = rate;
    out.samples.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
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
    return Voiced{std::move(decoded->samples), decoded->rate};
}

Result<std::vector<VoiceOption>, ProviderError> Tts::voices(TtsProviderId provider, const secrets::ApiKey& key,
                                                            const runtime::CancelToken& cancel) const {
    switch (provider) {
        case TtsProviderId::OpenAi: return openai::voices();
        case TtsProviderId::Gemini: return gemini::voices();
        case TtsProviderId::ElevenLabs: return elevenlabs::voices(http_, key, cancel);
        case TtsProviderId::Google: return google::voices(http_, key, cancel);
        case TtsProviderId::Mistral: break;
    }
    return mistral::voices(http_, key, cancel);
}

}  // namespace kelmor::tts
