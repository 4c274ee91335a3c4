/*
 * Sends one recording to Google's speech:recognize and returns the recognised text as one string.
 * config turns the request into recognition settings, transcribe writes them after the audio in a
 * hand-built body, and read_transcripts reduces the parsed answer to one string per result, joined
 * in answer order. A failure in sending, parsing or reading ends the call at once, while an answer
 * without results is a success with an empty string.
 */
#include "stt/google.h"

#include "base/text.h"
#include "net/answer.h"

#include <array>
#include <string_view>

namespace kelmor::providers::google {

namespace {

constexpr std::array<std::string_view, 6> kAlternatives = {"en-US", "de-DE", "es-ES", "fr-FR", "it-IT", "pt-BR"};
constexpr size_t kMostAlternatives = 3;

}  // namespace

json::Json config(const SttRequest& request) {
    json::Json c = json::Json::object();
    // Encoding and rate are stated here, not taken from the recording, so request.wav() has to
    // hold 16-bit PCM at 16 kHz.
    c["encoding"] = "LINEAR16";
    c["sampleRateHertz"] = 16000;
    // Any other name, an empty one included, becomes "latest_long".
    c["model"] = request.model == "latest_short" ? "latest_short" : "latest_long";
    c["enableAutomaticPunctuation"] = true;
    c["enableWordTimeOffsets"] = false;
    // A chosen language is sent alone, so the service is offered no alternatives to it.
    if (request.language) {
        c["languageCode"] = request.language->tag();
        return c;
    }
    json::Json alternatives = json::Json::array();
    for (std::string_view tag : kAlternatives) {
        // The order of kAlternatives decides which are sent. With the fallback "de-DE" these are
        // en-US, es-ES and fr-FR, as the fallback is already the main language; with "ja-JP" they
        // are en-US, de-DE and es-ES.
        if (alternatives.size() == kMostAlternatives) break;
        if (tag != request.fallback.tag()) alternatives.push_back(tag);
    }
    c["languageCode"] = request.fallback.tag();
    c["alternativeLanguageCodes"] = std::move(alternatives);
    return c;
}

Result<std::vector<std::string>, ProviderError> read_transcripts(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"results"}));
    KELMOR_ASSIGN_OR_RETURN(auto results, root.records("results", Null::refused, "struct RawResult", {"alternatives"}));
    std::vector<std::string> out;
    for (const Record& result : results.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto alternatives,
                                result.records("alternatives", Null::refused, "struct RawAlternative", {"transcript"}));
        std::optional<std::string> first;
        for (const Record& alt : alternatives.value_or(std::vector<Record>{})) {
            // Every alternative is read, so a malformed later one still refuses the answer.
            KELMOR_ASSIGN_OR_RETURN(auto transcript, alt.string("transcript", Null::refused));
            // A missing transcript counts as an empty one, so a later alternative cannot take the
            // first one's place.
            if (!first) first = std::move(transcript).value_or("");
        }
        // A result without alternatives leaves first unset and adds nothing to the list.
        if (first) out.push_back(std::move(*first));
    }
    return out;
}

Result<std::string, ProviderError> Google::transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                      const runtime::CancelToken& cancel) const {
    // {"audio":{"content":…},"config":…} as the JSON writer orders it, with
    // the Base64 made as the body goes out.
    http::Body body(std::string("{\"audio\":{\"content\":\""));
    body.append_base64(request.wav());
    body.append("\"},\"config\":" + json::dump_compact(config(request)) + "}");
    auto req = http_.post(http_.endpoints().google_speech + "/speech:recognize")
                   .header("x-goog-api-key", std::string(key.text()))
                   .body(std::move(body), "application/json")
                   .timeout(http::transcribe_timeout(request.wav_size()));
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    KELMOR_ASSIGN_OR_RETURN(const auto transcripts, read_transcripts(doc));
    std::string joined;
    for (size_t i = 0; i < transcripts.size(); ++i) {
        if (i) joined += ' ';
        joined += transcripts[i];
    }
    return std::string(text::trim(joined));
}

}  // namespace kelmor::providers::google
