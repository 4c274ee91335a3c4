#include "stt/mistral.h"

#include "base/text.h"
#include "net/answer.h"

#include <string>

namespace kelmor::providers::mistral {

bool is_batch_model(std::string_view model) {
    // Only ASCII words are looked for, so ASCII lower-casing answers exactly
    // as full Unicode lower-casing would.
    std::string lower(model);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (!has("voxtral") || has("realtime")) return false;
    return has("transcribe") || lower == "voxtral-mini-latest";
}

namespace {

constexpr size_t kMostTerms = 100;
constexpr std::string_view kDefaultModel = "voxtral-mini-latest";

}  // namespace

Result<RawAnswer, ProviderError> read_answer(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"text", "segments"}));
    RawAnswer out;
    KELMOR_ASSIGN_OR_RETURN(auto text, root.string("text", Null::refused));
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
        if (!s.start || !s.end) continue;
        out.push_back({s.speaker_id.value_or("speaker_1"), s.text.value_or(""), *s.start, *s.end});
    }
    if (out.empty() && !text::trim(answer.text).empty()) out.push_back({"speaker_1", answer.text, 0, 0});
    return out;
}

Result<RawAnswer, ProviderError> Mistral::ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                              const runtime::CancelToken& cancel) const {
    http::Form form;
    form.file("file", "audio.wav", "audio/wav", request.wav());
    form.text("model", std::string(is_batch_model(request.model) ? request.model : kDefaultModel));
    if (request.language) form.text("language", std::string(request.language->code()));
    for (size_t i = 0; i < request.terms.size() && i < kMostTerms; ++i) form.text("context_bias", request.terms[i]);
    if (diarize == Diarize::on) {
        form.text("diarize", "true");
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
