/*
 * Sends a text to one of four speech services over HTTP and decodes the answer into a Voiced. Each
 * provider namespace settles the voice first, builds a JSON body, posts it under kSynthesisTimeout
 * and reads the reply: Google and Mistral wrap a WAV in Base64 inside JSON, Gemini wraps either a
 * WAV or bare PCM, and ElevenLabs answers with the WAV bytes themselves. The first failure ends
 * the call as a ProviderError. The one state carried between calls is the caller's Stitching,
 * which ElevenLabs reads before a request and extends after a success.
 */
#include "readaloud/synthesis.h"

#include "base/base64.h"
#include "base/text.h"
#include "net/answer.h"
#include "readaloud/voices.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::tts {

using providers::ProviderError;
using providers::answer::Null;
using providers::answer::Record;
using json::Json;
namespace http = providers::http;

namespace {

// Shared by Gemini and Google, which both carry the key in a named header. Mistral uses a bearer
// token and ElevenLabs sets its own answer limit, so those two build their requests themselves.
Result<http::Response, ProviderError> post(const providers::Http& http, std::string url, const Json& body,
                                           http::Headers headers, const secrets::ApiKey& key,
                                           const runtime::CancelToken& cancel) {
    auto request = http.post(std::move(url));
    for (auto& [name, value] : headers) request.header(std::move(name), std::move(value));
    request.json(body).timeout(kSynthesisTimeout);
    return http::send(std::move(request), key, cancel);
}

Result<std::vector<uint8_t>, ProviderError> from_base64(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) return unexpected(ProviderError::bad_answer("the audio is not valid Base64"));
    return std::move(*bytes);
}

// A JSON answer whose one member holds a WAV file in Base64 (Google, Mistral).
Result<Voiced, ProviderError> wav_member(http::Response& response, std::string_view member) {
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    KELMOR_ASSIGN_OR_RETURN(const Record answer, Record::root(doc, "struct Answer", {member}));
    KELMOR_ASSIGN_OR_RETURN(auto audio, answer.string(member, Null::absent));
    // A missing member counts as no answer, whereas a member that is present but not Base64 is a
    // bad answer.
    if (!audio) return unexpected(ProviderError::no_answer());
    KELMOR_ASSIGN_OR_RETURN(auto bytes, from_base64(*audio));
    return Voiced::from_wav(std::move(bytes));
}

// Visible ASCII and the tab only, so that an id goes back out unchanged.
bool is_visible_ascii(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Line breaks, DEL and all bytes from 0x80 up are refused; space and tab pass, and so does
        // an empty text.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

namespace gemini {

namespace {

constexpr std::string_view kDefaultVoice = "Kore";

// The comparison is exact, so a listed name in another letter case does not match.
bool is_listed_voice(std::string_view voice) {
    for (const VoiceOption& v : voices())
        if (v.id == voice) return true;
    return false;
}

// A number of one or more decimal digits, maybe after one "+", that fits.
std::optional<uint32_t> rate_number(std::string_view digits) {
    // from_chars takes no "+", so it is removed here. Only one is: "++5" still fails the digit
    // check below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 32 bits, such as 4294967296, gives an error code here and counts as
    // no rate at all rather than a wrapped one.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The data is still Base64 text here; mime_type is empty when the answer names none.
struct Inline {
    std::string data;
    std::string mime_type;
};

// The first inline audio of the answer, in candidate and part order. The
// whole answer is read first: an unfit member after that audio still makes
// the answer unreadable.
Result<std::optional<Inline>, ProviderError> first_inline(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const Record answer, Record::root(doc, "struct Answer", {"candidates"}));
    KELMOR_ASSIGN_OR_RETURN(auto candidates,
                            answer.records("candidates", Null::refused, "struct Candidate", {"content"}));
    std::optional<Inline> first;
    // No candidates is not an error at this level; read_answer turns the empty result into
    // no_answer.
    if (!candidates) return first;
    for (const Record& candidate : *candidates) {
        KELMOR_ASSIGN_OR_RETURN(auto content, candidate.record("content", Null::absent, "struct Content", {"parts"}));
        if (!content) continue;
        KELMOR_ASSIGN_OR_RETURN(auto parts, content->records("parts", Null::refused, "struct Part", {"inlineData"}));
        if (!parts) continue;
        for (const Record& part : *parts) {
            KELMOR_ASSIGN_OR_RETURN(auto data,
                                    part.record("inlineData", Null::absent, "struct InlineData", {"data", "mimeType"}));
            if (!data) continue;
            KELMOR_ASSIGN_OR_RETURN(auto bytes, data->string("data", Null::refused));
            // A part without inlineData is skipped, but inlineData without data makes the whole
            // answer unreadable.
            if (!bytes) return unexpected(Record::missing("data", "struct InlineData"));
            KELMOR_ASSIGN_OR_RETURN(auto mime, data->string("mimeType", Null::refused));
            if (!first) first = Inline{std::move(*bytes), mime.value_or("")};
        }
    }
    return first;
}

}  // namespace

// Looks at each piece between semicolons, trimmed, and stops at the first "rate=" with a readable
// number. "audio/L16;rate=16000" gives 16000. "rate=x;rate=8000" gives 8000, because the
// unreadable one is passed over, but "rate=0;rate=8000" gives 24000, because a zero is readable
// and ends the search.
uint32_t rate_of(std::string_view media_type) {
    constexpr uint32_t kDefault = 24000;
    size_t at = 0;
    for (;;) {
        const size_t end = media_type.find(';', at);
        const std::string_view p = text::trim(media_type.substr(at, end == std::string_view::npos ? end : end - at));
        if (p.starts_with("rate=")) {
            if (const auto rate = rate_number(p.substr(5))) return *rate == 0 ? kDefault : *rate;
        }
        if (end == std::string_view::npos) return kDefault;
        // After a trailing ";" this equals the length, which substr still accepts: the last piece
        // is then empty and the default is returned.
        at = end + 1;
    }
}

Result<Voiced, ProviderError> synthesize(const providers::Http& http, std::string_view text, std::string_view voice,
                                         const secrets::ApiKey& key, const runtime::CancelToken& cancel) {
    // An unlisted voice is replaced without an error, so the audio may come in another voice than
    // the one asked for.
    const std::string chosen(is_listed_voice(voice) ? voice : kDefaultVoice);
    // clang-format off
    const Json body = {
        {"contents", Json::array({{{"parts", Json::array({{{"text", std::string(text)}}})}}})},
        {"generationConfig",
         {{"responseModalities", Json::array({"AUDIO"})},
          {"speechConfig", {{"voiceConfig", {{"voice", chosen}}}}}}},
    };
    // clang-format on
    KELMOR_ASSIGN_OR_RETURN(auto response,
                            post(http, http.endpoints().gemini + "/models/gemini-3.8-flash-tts:generateContent", body,
                                 {{"x-goog-api-key", std::string(key.text())}}, key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    return read_answer(doc);
}

Result<Voiced, ProviderError> read_answer(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(auto found, first_inline(doc));
    if (!found) return unexpected(ProviderError::no_answer());
    KELMOR_ASSIGN_OR_RETURN(auto bytes, from_base64(found->data));
    // The content is tested as well as the media type, so a WAV with a missing or different type
    // is still read as WAV. The size test comes first because the audio may be shorter than four
    // bytes.
    const bool riff = bytes.size() >= 4 && bytes[0] == 'R' && bytes[1] == 'I' && bytes[2] == 'F' && bytes[3] == 'F';
    if (found->mime_type.find("wav") != std::string::npos || riff) return Voiced::from_wav(std::move(bytes));
    // Bare PCM has no header to state its rate, so the media type is the only source. The rate is
    // checked before any samples are interpreted with it.
    const uint32_t rate = rate_of(found->mime_type);
    KELMOR_TRY(check_rate(rate));
    return Voiced::from_pcm16(bytes, rate);
}

}  // namespace gemini

namespace elevenlabs {

namespace {
// Stands in only for an empty voice; any other id is sent as given, without a check against a
// list.
constexpr std::string_view kDefaultVoice = "NVMIPXVx3xl3ooMXkEpE";
constexpr size_t kStitchedIds = 3;
}  // namespace

// Links a part to the ones before it through their request ids. Calls that share a Stitching
// should run one after another in text order, since ids are sent in the order in which the calls
// succeeded. A failed call leaves the list as it was, so the same part can be tried again with the
// same predecessors.
Result<Voiced, ProviderError> synthesize(const providers::Http& http, std::string_view text, std::string_view voice,
                                         const secrets::ApiKey& key, Stitching& stitching,
                                         const runtime::CancelToken& cancel) {
    const std::string_view chosen = voice.empty() ? kDefaultVoice : voice;
    // clang-format off
    Json body = {
        {"model_id", "eleven_multilingual_v2"},
        {"text", std::string(text)},
        {"voice_settings",
         {{"similarity_boost", 0.75}, {"stability", 0.5}, {"style", 0}, {"use_speaker_boost", true}}},
    };
    // clang-format on
    const auto& ids = stitching.request_ids;
    if (!ids.empty()) {
        // Keeps the newest ids: with five stored, from is 2 and the last three go out; with two
        // stored, from is 0 and both do.
        const size_t from = ids.size() > kStitchedIds ? ids.size() - kStitchedIds : 0;
        body["previous_request_ids"] =
            Json(std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(from), ids.end()));
    }
    // The voice is one path segment, dots included, so it cannot climb out.
    const std::string url = http.endpoints().elevenlabs + "/text-to-speech/" + http::path_segment(chosen) +
                            "?output_format=wav_24000";
    // The answer is the audio itself and not JSON, hence the accept header and an answer limit
    // meant for audio.
    auto request = http.post(url)
                       .header("xi-api-key", std::string(key.text()))
                       .header("accept", "audio/wav")
                       .json(body)
                       .timeout(kSynthesisTimeout)
                       .answer_limit(http::kAudioAnswerLimit);
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(request), key, cancel));
    std::optional<std::string> id = response.header("request-id");
    // An unusable id is dropped without failing the part: the audio is still returned, and later
    // parts simply do not refer to it.
    if (id && !is_visible_ascii(*id)) id.reset();
    auto wav = response.read_body();
    // The body is read after the headers have arrived, so a failure here is one of the transfer
    // and is reported as a network error.
    if (!wav) return unexpected(ProviderError::network(wav.error().message()));
    KELMOR_ASSIGN_OR_RETURN(Voiced voiced, Voiced::from_wav(std::vector<uint8_t>(wav->begin(), wav->end())));
    // This comes after the WAV has been decoded, so that no later part refers to one whose audio
    // was unusable.
    if (id) stitching.request_ids.push_back(std::move(*id));
    return voiced;
}

}  // namespace elevenlabs

namespace google {

namespace {
constexpr std::string_view kDefaultVoice = "de-DE-Neural2-A";
}  // namespace

float speed_of(float speed) {
    // This has to come before the clamp: comparisons with NaN are false, so NaN would pass through
    // it unchanged. Infinity also gives 1.0, not 2.0.
    if (!std::isfinite(speed)) return 1.0f;
    // The settings allow speeds up to 4.0, so a stored 3.0 is sent as 2.0.
    return speed < 0.25f ? 0.25f : speed > 2.0f ? 2.0f : speed;
}

Result<Voiced, ProviderError> synthesize(const providers::Http& http, std::string_view text, std::string_view voice,
                                         float speed, const secrets::ApiKey& key, const runtime::CancelToken& cancel) {
    // The language is cut from the voice chosen here, so the two agree. When the default steps in,
    // the request says de-DE whatever language the text is in.
    const std::string chosen(is_voice_name(voice) ? voice : kDefaultVoice);
    // A voice name has the shape xx-YY-…, so its language code is the first five bytes.
    const std::string language = chosen.substr(0, 5);
    const Json body = {
        {"audioConfig", {{"audioEncoding", "LINEAR16"}, {"speakingRate", static_cast<double>(speed_of(speed))}}},
        {"input", {{"text", std::string(text)}}},
        {"voice", {{"languageCode", language}, {"name", chosen}}},
    };
    KELMOR_ASSIGN_OR_RETURN(auto response, post(http, http.endpoints().google_tts + "/text:synthesize", body,
                                                {{"x-goog-api-key", std::string(key.text())}}, key, cancel));
    // The decoded bytes go to from_wav, so the LINEAR16 audio must arrive with its WAV header.
    return wav_member(response, "audioContent");
}

}  // namespace google

namespace mistral {

Result<Voiced, ProviderError> synthesize(const providers::Http& http, std::string_view text, std::string_view voice,
                                         const secrets::ApiKey& key, const runtime::CancelToken& cancel) {
    std::string chosen(voice);
    if (chosen.empty()) {
        // The choice depends on the text and is made anew on each call with an empty voice. If it
        // fails, no speech request is sent.
        KELMOR_ASSIGN_OR_RETURN(chosen, voice_for(http, key, text, cancel));
    }
    const Json body = {
        {"input", std::string(text)},
        {"model", "voxtral-mini-tts-3-0"},
        {"response_format", "wav"},
        {"voice_id", chosen},
    };
    auto request =
        http.post(http.endpoints().mistral + "/audio/speech").bearer(key.text()).json(body).timeout(kSynthesisTimeout);
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(request), key, cancel));
    // wav_member can read only WAV, so the response_format in the body has to stay "wav".
    return wav_member(response, "audio_data");
}

}  // namespace mistral

}  // namespace kelmor::tts
