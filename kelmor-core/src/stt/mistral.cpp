/*
 * Transcribes a recording through Mistral's batch endpoint, with the user's terms sent along as
 * hints. ask settles the model, builds the hints and calls ask_once, which fills the form, sends
 * it and reads the answer; a refusal that names the hints leads to a second call without them.
 * transcribe_speakers runs ask with speaker separation on and makes turns from the answer. The
 * model has to be settled before context_bias runs, because the shape of an item depends on the
 * model that is really sent.
 */
#include "stt/mistral.h"

#include "base/report.h"
#include "base/text.h"
#include "net/answer.h"

#include <algorithm>
#include <string>

namespace kelmor::providers::mistral {

namespace {
// Only ASCII words are looked for in model names, so ASCII lower-casing
// answers exactly as full Unicode lower-casing would.
std::string ascii_lower(std::string_view s) {
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}
}  // namespace

bool is_batch_model(std::string_view model) {
    const std::string lower = ascii_lower(model);
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (!has("voxtral") || has("realtime")) return false;
    // This alias has no "transcribe" in it, so it is matched by its whole name;
    // "voxtral-small-latest", for example, is turned down.
    return has("transcribe") || lower == "voxtral-mini-latest";
}

namespace {

constexpr size_t kMostTerms = 100;
constexpr std::string_view kDefaultModel = "voxtral-mini-latest";

// "New York" or "Smith, John" as one word: the pieces between white space
// and commas joined by "_" (empty when there is no piece).
std::string one_word(std::string_view term) {
    std::string out;
    std::string piece;
    const auto end_piece = [&] {
        // An empty piece adds nothing, so runs of separators, or separators at either end, leave
        // no stray "_": "Smith, John" gives "Smith_John" although a comma and a space stand
        // between the words.
        if (piece.empty()) return;
        if (!out.empty()) out += '_';
        out += piece;
        piece.clear();
    };
    for (size_t i = 0; i < term.size();) {
        const size_t at = i;
        // next_code_point moves i past what it read, which is what advances the loop, and the
        // bytes from at to i are that one character. Where it yields no code point, the bytes are
        // kept in the piece as they are.
        const auto c = text::next_code_point(term, i);
        if (c && (*c == U',' || text::is_white_space(*c))) {
            end_piece();
        } else {
            piece.append(term.substr(at, i - at));
        }
    }
    // The last piece has no separator after it, so it is closed here.
    end_piece();
    return out;
}

// The service names the member, or quotes its own words for it.
bool refuses_context_bias(const ProviderError& error) {
    // Other statuses, such as 429 or 500, are not about the hints, so ask returns them without a
    // second request.
    if (error.kind() != ProviderError::Kind::Api || (error.status() != 400 && error.status() != 422)) return false;
    const std::string lower = ascii_lower(error.text());
    return lower.find("context_bias") != std::string::npos || lower.find("context bias") != std::string::npos;
}

}  // namespace

bool takes_phrases(std::string_view model) {
    const std::string lower = ascii_lower(model);
    // The Voxtral 3 models also answer to these aliases.
    if (lower == "voxtral-mini-transcribe-latest" || lower == "voxtral-small-transcribe-latest") return true;
    constexpr std::string_view kFamily = "-transcribe-3";
    const size_t at = lower.find(kFamily);
    if (!lower.starts_with("voxtral-") || at == std::string::npos) return false;
    // "-transcribe-3", "-transcribe-3-0", but not a date such as "-transcribe-3012".
    const size_t next = at + kFamily.size();
    return next == lower.size() || lower[next] < '0' || lower[next] > '9';
}

std::vector<std::string> context_bias(std::span<const std::string> terms, std::string_view model) {
    const bool phrases = takes_phrases(model);
    std::vector<std::string> out;
    for (const std::string& term : terms) {
        // Counts the items kept, so blanks and duplicates use up no place. Terms after the
        // hundredth item are dropped, which makes the order of the terms their priority.
        if (out.size() == kMostTerms) break;
        std::string item = phrases ? term : one_word(term);
        // Two terms can become one item ("New York", "New_York"); it is sent once.
        if (item.empty() || std::find(out.begin(), out.end(), item) != out.end()) continue;
        out.push_back(std::move(item));
    }
    return out;
}

Result<RawAnswer, ProviderError> read_answer(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"text", "segments"}));
    RawAnswer out;
    KELMOR_ASSIGN_OR_RETURN(auto text, root.string("text", Null::refused));
    // A missing text is read as empty, while a null one has already ended the call with an error.
    out.text = std::move(text).value_or("");
    KELMOR_ASSIGN_OR_RETURN(auto segments, root.records("segments", Null::refused, "struct RawSegment",
                                                        {"text", "start", "end", "speaker_id"}));
    for (const Record& s : segments.value_or(std::vector<Record>{})) {
        RawSegment seg;
        KELMOR_ASSIGN_OR_RETURN(seg.text, s.string("text", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(seg.start, s.number("start", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(seg.end, s.number("end", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(seg.speaker_id, s.string("speaker_id", Null::absent));
        out.segments.push_back(std::move(seg));
    }
    return out;
}

std::vector<speakers::SpeakerSegment> turns(const RawAnswer& answer) {
    std::vector<speakers::SpeakerSegment> out;
    for (const auto& s : answer.segments) {
        // A segment that lacks either time is left out together with its text; the whole text
        // steps in below only when no segment is left.
        if (!s.start || !s.end) continue;
        // Segments without a speaker share the label "speaker_1", so they count as one voice.
        out.push_back({s.speaker_id.value_or("speaker_1"), s.text.value_or(""), *s.start, *s.end});
    }
    // The whole text has no times of its own, so both are given as 0.
    if (out.empty() && !text::trim(answer.text).empty()) out.push_back({"speaker_1", answer.text, 0, 0});
    return out;
}

Result<RawAnswer, ProviderError> Mistral::ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                              const runtime::CancelToken& cancel) const {
    // An unsuitable model, a real-time one for example, is replaced by the default without an
    // error.
    const std::string model(is_batch_model(request.model) ? request.model : kDefaultModel);
    const std::vector<std::string> bias = context_bias(request.terms, model);
    auto answer = ask_once(request, model, bias, key, diarize, cancel);
    // A hint the service will not take must not cost the transcription.
    if (!answer && !bias.empty() && refuses_context_bias(answer.error())) {
        // The status only: the service's text quotes the user's vocabulary.
        report("Mistral refused the vocabulary hints (" + std::to_string(answer.error().status()) +
               "); sending the recording again without them");
        // This outcome replaces the first one whatever it is: if it fails too, the caller sees
        // this error, and there is no third try.
        answer = ask_once(request, model, {}, key, diarize, cancel);
    }
    return answer;
}

Result<RawAnswer, ProviderError> Mistral::ask_once(const SttRequest& request, const std::string& model,
                                                   std::span<const std::string> bias, const secrets::ApiKey& key,
                                                   Diarize diarize, const runtime::CancelToken& cancel) const {
    http::Form form;
    form.file("file", "audio.wav", "audio/wav", request.wav());
    form.text("model", model);
    if (request.language) form.text("language", std::string(request.language->code()));
    // The field is repeated, once for each item, rather than sent as one joined list.
    for (const std::string& item : bias) form.text("context_bias", item);
    if (diarize == Diarize::on) {
        form.text("diarize", "true");
        // turns keeps only segments with a start and an end, so segment times are asked for along
        // with the speakers.
        form.text("timestamp_granularities", "segment");
    }
    auto req = http_.post(http_.endpoints().mistral + "/audio/transcriptions")
                   .bearer(key.text())
                   .form(form)
                   .timeout(http::transcribe_timeout(request.wav_size()));
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    return read_answer(doc);
}

Result<std::vector<speakers::SpeakerSegment>, ProviderError> Mistral::transcribe_speakers(
    const SttRequest& request, const secrets::ApiKey& key, const runtime::CancelToken& cancel) const {
    KELMOR_ASSIGN_OR_RETURN(const RawAnswer answer, ask(request, key, Diarize::on, cancel));
    return turns(answer);
}

}  // namespace kelmor::providers::mistral
