/*
 * Turns one recording into text with a single generateContent request to Gemini. transcribe writes
 * the JSON body by hand around the Base64 audio, with the written instruction as the first part,
 * then sends it, parses the response and hands the document to read_first_text. Language and
 * vocabulary reach the service only as sentences in that instruction, as the body has no fields
 * for them. An error in sending, parsing or reading ends the call at once, and a blank text
 * becomes an error too.
 */
#include "stt/gemini.h"

#include "base/text.h"
#include "net/answer.h"

namespace kelmor::providers::gemini {

std::string usable_model(std::string_view model) {
    if (model == "gemini-3.8-flash" || model == "gemini-3.5-flash-lite") return std::string(model);
    return "gemini-3.5-flash-lite";
}

std::string instruction(const SttRequest& request) {
    std::string out = "Transcribe the audio word for word in the language that is spoken. Never translate. ";
    if (request.language) {
        out += "The spoken language is ";
        out += request.language->tag();
        out += ". ";
    } else {
        out += "If the language is hard to tell, it is probably ";
        out += request.fallback.tag();
        out += ". ";
    }
    out += "Return only the transcription text, without any explanations or metadata.";
    // With the terms "Oslo" and "Bergen" the instruction ends "written correctly: Oslo, Bergen.";
    // without terms the whole sentence is left out.
    if (!request.terms.empty()) {
        out += " Names and terms that may occur, written correctly: ";
        for (size_t i = 0; i < request.terms.size(); ++i) {
            if (i) out += ", ";
            out += request.terms[i];
        }
        out += ".";
    }
    return out;
}

Result<std::optional<std::string>, ProviderError> read_first_text(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"candidates"}));
    KELMOR_ASSIGN_OR_RETURN(auto candidates,
                            root.records("candidates", Null::refused, "struct Candidate", {"content"}));
    std::optional<std::string> first;
    // The flags go by position, not by whether a text was found. If the first candidate has no
    // content, or its first part no text, the result is empty even when a later one has text.
    bool first_candidate = true;
    for (const Record& candidate : candidates.value_or(std::vector<Record>{})) {
        KELMOR_ASSIGN_OR_RETURN(auto content, candidate.record("content", Null::absent, "struct Content", {"parts"}));
        std::optional<std::vector<Record>> parts;
        if (content) {
            KELMOR_ASSIGN_OR_RETURN(parts, content->records("parts", Null::refused, "struct TextPart", {"text"}));
        }
        bool first_part = true;
        for (const Record& part : parts.value_or(std::vector<Record>{})) {
            KELMOR_ASSIGN_OR_RETURN(auto text, part.string("text", Null::absent));
            if (first_candidate && first_part) first = std::move(text);
            first_part = false;
        }
        first_candidate = false;
    }
    return first;
}

Result<std::string, ProviderError> Gemini::transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                      const runtime::CancelToken& cancel) const {
    // {"contents":[{"parts":[{"text":…},{"inline_data":{"data":…,"mime_type":"audio/wav"}}]}]}
    // as the JSON writer orders it, with the Base64 made as the body goes out.
    http::Body body("{\"contents\":[{\"parts\":[{\"text\":" + json::dump_compact(json::Json(instruction(request))) +
                    "},{\"inline_data\":{\"data\":\"");
    // Base64 has no character that JSON must escape, so the audio can stand raw between the
    // quotes. The instruction goes through dump_compact because its terms may hold quotes.
    body.append_base64(request.wav());
    body.append("\",\"mime_type\":\"audio/wav\"}}]}]}");
    // The model becomes part of the URL path; usable_model lets only its two fixed names through,
    // so nothing here needs escaping.
    auto req = http_.post(http_.endpoints().gemini + "/models/" + usable_model(request.model) + ":generateContent")
                   .header("x-goog-api-key", std::string(key.text()))
                   .body(std::move(body), "application/json")
                   .timeout(http::transcribe_timeout(request.wav_size()));
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    KELMOR_ASSIGN_OR_RETURN(const auto text, read_first_text(doc));
    const std::string whole = text.value_or("");
    // trimmed is a view into whole, which therefore has to stay alive until the copy is returned.
    const std::string_view trimmed = text::trim(whole);
    if (trimmed.empty()) return unexpected(ProviderError::no_transcript());
    return std::string(trimmed);
}

}  // namespace kelmor::providers::gemini
