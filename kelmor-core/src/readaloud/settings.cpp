#include "readaloud/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmor::reader {

namespace {

std::string_view default_voice(tts::TtsProviderId provider) {
    switch (provider) {
        case tts::TtsProviderId::OpenAi: return "alloy";
        case tts::TtsProviderId::Gemini: return "Kore";
        case tts::TtsProviderId::ElevenLabs: return "NVMIPXVx3xl3ooMXkEpE";
        case tts::TtsProviderId::Google: return "de-DE-Neural2-A";
        case tts::TtsProviderId::Mistral: return "";
    }
    return "";
}

// The nearest float, overflowing to infinity. A cast of a double beyond the
// float range is not something to rely on, so the overflow is spelled out:
// from FLT_MAX plus half its last step, the nearest float is infinite.
float narrow_to_float(double d) {
    constexpr double overflow = 0x1.ffffffp127;
    if (std::fabs(d) >= overflow)
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);  // NaN stays NaN
}

}  // namespace

std::string SpeechSettings::voice(tts::TtsProviderId for_provider) const {
    return settings::non_empty_or(voices, for_provider.name(), default_voice(for_provider));
}

SpeechSettings SpeechSettings::read_members(const json::Json& object) {
    using settings::member_or_null;
    SpeechSettings out;
    out.provider = tts::TtsProviderId::from_json(member_or_null(object, "provider"));
    out.voices = settings::readable_strings(member_or_null(object, "voices"));
    out.speed = readable_speed(member_or_null(object, "speed"));
    return out;
}

json::OrderedJson SpeechSettings::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["provider"] = provider.name();
    out["voices"] = settings::write_strings(voices);
    out["speed"] = json::float_value(speed);
    return out;
}

float readable_speed(const json::Json& value) {
    if (!value.is_number()) return 1.0f;
    const float f = narrow_to_float(value.get<double>());
    if (std::isfinite(f) && f > 0.0f) return std::clamp(f, 0.25f, 4.0f);
    return 1.0f;
}

}  // namespace kelmor::reader
