/*
 * Sends one recording to ElevenLabs as a form and turns the JSON reply into speaker turns. ask()
 * posts the request and hands the parsed reply to read_answer(), which copies it into plain
 * structs; transcribe_speakers() then has turns() group the words. An error at any step ends the
 * call and goes back to the caller.
 */
#include "stt/elevenlabs.h"

#include "base/text.h"
#include "net/answer.h"

namespace kelmor::providers::elevenlabs {

Result<RawAnswer, ProviderError> read_answer(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"text", "words"}));
    RawAnswer out;
    KELMOR_ASSIGN_OR_RETURN(auto text, root.string("text", Null::refused));
    // A reply without "text" counts as an empty one, which leaves turns() nothing to fall back on.
    out.text = std::move(text).value_or("");
    KELMOR_ASSIGN_OR_RETURN(auto words, root.records("words", Null::refused, "struct RawWord",
                                                     {"text", "start", "end", "type", "speaker_id"}));
    for (const Record& w : words.value_or(std::vector<Record>{})) {
        RawWord word;
        KELMOR_ASSIGN_OR_RETURN(word.text, w.string("text", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(word.start, w.number("start", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(word.end, w.number("end", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(word.type, w.string("type", Null::absent));
        KELMOR_ASSIGN_OR_RETURN(word.speaker_id, w.string("speaker_id", Null::absent));
        out.words.push_back(std::move(word));
    }
    return out;
}

std::vector<speakers::SpeakerSegment> turns(const RawAnswer& answer) {
    std::vector<speakers::SpeakerSegment> out;
    for (const auto& w : answer.words) {
        // An entry lacking its text or either time cannot be placed in a turn.
        if (!w.text || !w.start || !w.end) continue;
        if (w.type == "spacing") {
            // Spacing leaves the turn's end alone; ahead of the first turn it is dropped.
            if (!out.empty()) out.back().text += *w.text;
            continue;
        }
        const std::string speaker = w.speaker_id.value_or("speaker_0");
        // Only the last turn is compared, so speakers A, B, A give three turns. For one speaker,
        // "Hi" at 0–0.4, a space and "you" at 0.5–0.8 become "Hi you" at 0–0.8.
        if (!out.empty() && out.back().speaker == speaker) {
            out.back().text += *w.text;
            out.back().end = *w.end;
        } else {
            out.push_back({speaker, *w.text, *w.start, *w.end});
        }
    }
    // Trimming only tests for blankness: the turn keeps the text as received, with zero times
    // because no word supplied any.
    if (out.empty() && !text::trim(answer.text).empty()) out.push_back({"speaker_0", answer.text, 0, 0});
    return out;
}

Result<RawAnswer, ProviderError> ElevenLabs::ask(const SttRequest& request, const secrets::ApiKey& key, Diarize diarize,
                                                 const runtime::CancelToken& cancel) const {
    http::Form form;
    form.file("file", "audio.wav", "audio/wav", request.wav());
    form.text("model_id", "scribe_v2");
    form.text("tag_audio_events", "false");
    form.text("diarize", diarize == Diarize::on ? "true" : "false");
    if (request.language) form.text("language_code", std::string(request.language->code()));
    auto req = http_.post(http_.endpoints().elevenlabs + "/speech-to-text")
                   .header("xi-api-key", std::string(key.text()))
                   .form(form)
                   .timeout(http::transcribe_timeout(request.wav_size()));
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    return read_answer(doc);
}

Result<std::vector<speakers::SpeakerSegment>, ProviderError> ElevenLabs::transcribe_speakers(
    const SttRequest& request, const secrets::ApiKey& key, const runtime::CancelToken& cancel) const {
    // Without diarization, words lacking a speaker id would all fall to "speaker_0".
    KELMOR_ASSIGN_OR_RETURN(const RawAnswer answer, ask(request, key, Diarize::on, cancel));
    return turns(answer);
}

}  // namespace kelmor::providers::elevenlabs
