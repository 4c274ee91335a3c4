// What a provider sends back, one reader per first byte ('A' + n): the
// speech-to-text answers of the five providers (with the speaker turns and
// their formatting), the completion answers of the four language models, the
// ElevenLabs and Google voice lists, the Gemini speech answer, and the events
// of live transcription and of real-time speech. Each reader answers a value
// or an error, never crashes, and no error shows the key or grows past 300
// characters.
#include "ai/llm/anthropic.h"
#include "ai/llm/gemini.h"
#include "ai/llm/mistral.h"
#include "ai/llm/openai.h"
#include "base/json.h"
#include "base/text.h"
#include "dictation/live.h"
#include "readaloud/realtime.h"
#include "readaloud/synthesis.h"
#include "readaloud/voices.h"
#include "stt/elevenlabs.h"
#include "stt/gemini.h"
#include "stt/google.h"
#include "stt/mistral.h"
#include "stt/openai.h"
#include "stt/speakers.h"

#include "shows_key.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kelmor;
using providers::ProviderError;

constexpr std::string_view kKey = "sk-FUZZ";

void check(const ProviderError& error) {
    const std::string shown = error.message();
    // The kind's own words, then at most 300 characters of what was sent.
    if (text::count_code_points(shown) > 400) std::abort();
    if (fuzzing::shows_key(shown, kKey)) std::abort();
}

template <typename T>
void check(const Result<T, ProviderError>& result) {
    if (!result) check(result.error());
}

// Both speaker-separated readers end in the same formatting.
void check_turns(const std::vector<speakers::SpeakerSegment>& turns) {
    if (!text::is_valid_utf8(speakers::format_speakers(turns, "Speaker"))) std::abort();
}

void stt_openai(const json::Parsed& doc) {
    const auto answer = providers::openai::read_answer(doc);
    check(answer);
    if (answer && answer->languages)
        for (const auto& code : *answer->languages)
            if (code.empty()) std::abort();
}

void stt_google(const json::Parsed& doc) { check(providers::google::read_transcripts(doc)); }

void stt_gemini(const json::Parsed& doc) { check(providers::gemini::read_first_text(doc)); }

void stt_mistral(const json::Parsed& doc) {
    const auto answer = providers::mistral::read_answer(doc);
    check(answer);
    if (answer) check_turns(providers::mistral::turns(*answer));
}

void stt_elevenlabs(const json::Parsed& doc) {
    const auto answer = providers::elevenlabs::read_answer(doc);
    check(answer);
    if (answer) check_turns(providers::elevenlabs::turns(*answer));
}

void llm_openai(const json::Parsed& doc) { check(llm::openai::read_answer(doc)); }
void llm_mistral(const json::Parsed& doc) { check(llm::mistral::read_answer(doc)); }
void llm_anthropic(const json::Parsed& doc) { check(llm::anthropic::read_answer(doc)); }
void llm_gemini(const json::Parsed& doc) { check(llm::gemini::read_answer(doc)); }

void voices_elevenlabs(const json::Parsed& doc) {
    const auto voices = tts::elevenlabs::read_voices(doc);
    check(voices);
    if (voices)
        for (const auto& v : *voices)
            if (v.name.empty() && !v.id.empty()) std::abort();  // labelled by its id
}

void voices_google(const json::Parsed& doc) {
    const auto voices = tts::google::read_voices(doc);
    check(voices);
    if (!voices) return;
    for (const auto& v : *voices)
        if (!tts::google::is_voice_name(v.id) || v.name != v.id) std::abort();
    if (!std::is_sorted(voices->begin(), voices->end(), [](const auto& a, const auto& b) { return a.id < b.id; }))
        std::abort();
}

void speech_gemini(const json::Parsed& doc) { check(tts::gemini::read_answer(doc)); }

// A session's events, one per line: the text grows and ends as the reader says.
void live_events(std::string_view lines) {
    std::string text;
    bool audio_ended = false;
    for (size_t at = 0; at <= lines.size();) {
        const size_t nl = std::min(lines.find('\n', at), lines.size());
        const std::string_view line = lines.substr(at, nl - at);
        at = nl + 1;
        if (line == "end") {
            audio_ended = true;
            continue;
        }
        auto event = live::read_event(line, kKey);
        if (!event) return check(event.error());
        const std::string before = text;
        auto heard = live::hear(*event, audio_ended, text, kKey);
        if (!heard) return check(heard.error());
        if (*heard == live::Heard::nothing && text != before) std::abort();
        if (*heard == live::Heard::grew && !text.starts_with(before)) std::abort();
        if (*heard == live::Heard::done) {
            if (text::trim(text).size() != text.size()) std::abort();
            return;
        }
    }
}

void realtime_events(std::string_view lines) {
    std::vector<uint8_t> audio;
    for (size_t at = 0; at <= lines.size();) {
        const size_t nl = std::min(lines.find('\n', at), lines.size());
        const std::string_view line = lines.substr(at, nl - at);
        at = nl + 1;
        const size_t before = audio.size();
        auto heard = tts::openai::hear(line, kKey, audio);
        if (!heard) return check(heard.error());
        if (*heard != tts::openai::Heard::nothing && audio.size() != before) std::abort();
        if (*heard == tts::openai::Heard::completed) return;
    }
}

using DocReader = void (*)(const json::Parsed&);
// clang-format off
constexpr DocReader kDocReaders[] = {
    stt_openai, stt_google,  stt_gemini,   stt_mistral,       stt_elevenlabs, llm_openai,   llm_mistral,
    llm_anthropic, llm_gemini, voices_elevenlabs, voices_google, speech_gemini,
};
// clang-format on
constexpr size_t kDocCount = sizeof kDocReaders / sizeof kDocReaders[0];
constexpr size_t kReaders = kDocCount + 2;  // then the live and the real-time events

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t reader = static_cast<uint8_t>(data[0] - 'A') % kReaders;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (reader == kDocCount) {
        live_events(body);
    } else if (reader == kDocCount + 1) {
        realtime_events(body);
    } else if (auto doc = json::parse_strict(body)) {
        kDocReaders[reader](*doc);
    }
    return 0;
}
