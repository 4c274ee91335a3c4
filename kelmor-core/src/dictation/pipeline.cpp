/*
 * Drives one recording from samples or held PCM to finished text. The free transcribe asks a
 * PartPlan for one stretch at a time, wraps it as a WAV, builds a request that only points at that
 * WAV, and runs it through with_retry. Results gather in two lists, speaker turns and plain texts,
 * and the vocabulary is applied once the last part is done. SttClientOf forwards the calls to the
 * real client.
 */
#include "dictation/pipeline.h"

#include "audio/recording.h"
#include "audio/split.h"
#include "audio/wav.h"
#include "base/text.h"

#include <string>

namespace kelmor::pipeline {

using providers::SttProviderId;

runtime::Wake SttClient::sleep(Wait wait, const runtime::CancelToken& cancel) const {
    return runtime::sleep_for(wait, cancel);
}

// The cast to milliseconds drops any finer fraction of the client's own waits.
std::vector<Wait> SttClientOf::waits() const {
    std::vector<Wait> out;
    for (const auto wait : stt_.waits()) out.push_back(std::chrono::duration_cast<Wait>(wait));
    return out;
}

Result<std::string, ProviderError> SttClientOf::transcribe(SttProviderId provider, const providers::SttRequest& request,
                                                           const secrets::ApiKey& key,
                                                           const runtime::CancelToken& cancel) const {
    return stt_.transcribe(provider, request, key, cancel);
}

Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> SttClientOf::transcribe_speakers(
    SttProviderId provider, const providers::SttRequest& request, const secrets::ApiKey& key,
    const runtime::CancelToken& cancel) const {
    return stt_.transcribe_speakers(provider, request, key, cancel);
}

namespace {

// The longest part each provider accepts, in seconds; none for ElevenLabs.
std::optional<double> longest_part(SttProviderId provider) {
    switch (provider) {
        case SttProviderId::OpenAi: return 770;
        case SttProviderId::Gemini: return 120;
        case SttProviderId::Mistral: return 3600;
        case SttProviderId::Google: return 60;
        case SttProviderId::ElevenLabs: return std::nullopt;
    }
    // Reached only by a value outside the enumerators, which then counts as having no limit.
    return std::nullopt;
}

// One part's WAV: a file of its own, or its own header before a stretch of
// held PCM that the request points at.
struct PartWav {
    std::vector<uint8_t> own;
    std::span<const uint8_t> borrowed;
    std::shared_ptr<const void> owner;
    bool min_as_next = false;
};

// start and end are sample indexes, end exclusive. The result must outlive its request, which
// holds spans into own.
PartWav part_wav(const Input& input, size_t start, size_t end) {
    const size_t count = end - start;
    if (!input.pcm) {
        return {audio::encode_wav(input.samples.subspan(start, count), audio::kTranscriptionRate), {}, nullptr};
    }
    // The header is sized for this part's count alone. Samples are two bytes wide, so indexes
    // double into byte offsets: samples 100 to 300 are bytes 200 to 599.
    const auto header = audio::wav_header(count, audio::kTranscriptionRate);
    // Request bodies send -32768 as -32767 (what the float round trip
    // makes of it) while they copy or encode the samples out.
    return {{header.begin(), header.end()}, input.pcm->bytes.subspan(2 * start, 2 * count), input.pcm->owner, true};
}

}  // namespace

double part_limit(SttProviderId provider) {
    const auto longest = longest_part(provider);
    if (!longest) return std::numeric_limits<double>::infinity();
    // For a limit of 120 s the tenth is 12, capped at 5, giving 115 s; the tenth is the smaller
    // margin only for limits under 50 s.
    return *longest - std::min(*longest / 10, 5.0);
}

Result<std::string, ProviderError> transcribe(const SttClient& stt, const secrets::ApiKey& key, const Input& input,
                                              const runtime::CancelToken& cancel) {
    const SttProviderId provider = input.provider;
    const bool hints = provider == SttProviderId::OpenAi || provider == SttProviderId::Gemini ||
                       provider == SttProviderId::Mistral;
    // Without hints the request carries no terms, but the vocabulary still corrects the finished
    // text below.
    const std::vector<std::string> terms = hints ? vocabulary::hint_terms(input.vocabulary)
                                                 : std::vector<std::string>{};

    // Each cut is searched just before its part goes out, not all before the first.
    audio::PartPlan parts = input.pcm ? audio::PartPlan::of_pcm16(input.pcm->bytes, audio::kTranscriptionRate,
                                                                  part_limit(provider))
                                      : audio::PartPlan(input.samples, audio::kTranscriptionRate, part_limit(provider));
    const bool split = parts.split();
    // Empty waits make with_retry return after its first attempt, which is how an unsplit
    // recording gets a single try.
    const std::vector<Wait> waits = split ? stt.waits() : std::vector<Wait>{};
    const Sleep sleep = [&stt](Wait wait, const runtime::CancelToken& c) { return stt.sleep(wait, c); };

    std::vector<std::string> texts;
    std::vector<speakers::SpeakerSegment> turns;
    std::optional<ProviderError> remembered;

    for (size_t i = 0; const auto part = parts.next(); ++i) {
        const auto [start, end] = *part;
        // Where the part begins in the recording, in seconds: sample 1,840,000 at 16 kHz is 115 s.
        const double offset = static_cast<double>(start) / audio::kTranscriptionRate;
        // Made just before its request and freed when the part is done.
        const PartWav wav = part_wav(input, start, end);
        // Held PCM takes the other branch: own is then just the header and goes into head, while
        // the borrowed samples become the audio.
        const bool whole = wav.borrowed.empty() && !wav.owner;
        const providers::SttRequest request{
            .audio = whole ? std::span<const uint8_t>(wav.own) : wav.borrowed,
            .model = input.model,
            .fallback = input.fallback_language,
            .terms = terms,
            .language = input.language.spoken(),
            .head = whole ? std::span<const uint8_t>() : std::span<const uint8_t>(wav.own),
            .owner = wav.owner,
            .min_as_next = wav.min_as_next,
        };

        // Speaker turns of this part, or nothing when the provider gave
        // plain text instead.
        bool plain = true;
        std::optional<ProviderError> failure;
        if (input.speaker_label) {
            auto got = with_retry(
                waits, [&] { return stt.transcribe_speakers(provider, request, key, cancel); }, cancel, sleep);
            if (!got) {
                failure = std::move(got).error();
            } else if (*got) {
                // An empty list of turns also counts as an answer, so no plain request follows it.
                plain = false;
                for (auto& turn : **got) {
                    // Labels are told apart only within one part, so the part index goes in front:
                    // speaker "0" of the second part becomes "1:0" and is not merged with "0:0".
                    if (split) turn.speaker = std::to_string(i) + ":" + turn.speaker;
                    // The provider's times count from the start of the part; the offset places
                    // them in the whole recording.
                    turn.start += offset;
                    turn.end += offset;
                    turns.push_back(std::move(turn));
                }
            }
        }
        if (!failure && plain) {
            auto got = with_retry(
                waits, [&] { return stt.transcribe(provider, request, key, cancel); }, cancel, sleep);
            if (got) texts.push_back(std::move(*got));
            else failure = std::move(got).error();
        }
        if (failure) {
            const auto kind = failure->kind();
            const bool speechless = kind == ProviderError::Kind::NoLanguage ||
                                    kind == ProviderError::Kind::NoTranscript;
            // A part without speech must not cost the text of the others, so in a split recording
            // it is only remembered. Any other failure ends the run at once, and the results
            // gathered so far are dropped.
            if (!split || !speechless) return unexpected(std::move(*failure));
            remembered = std::move(failure);
        }
    }

    if (input.speaker_label && !turns.empty()) {
        // Corrected before formatting, so the vocabulary never touches the speaker labels.
        for (auto& turn : turns) turn.text = vocabulary::apply_vocabulary(turn.text, input.vocabulary);
        return speakers::format_speakers(turns, *input.speaker_label);
    }

    std::string joined;
    for (const auto& part_text : texts) {
        const std::string_view trimmed = text::trim(part_text);
        // Skipping blank parts avoids doubled spaces: "a ", " " and "c" give "a c".
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    // The remembered error, the latest one, surfaces only when no part gave text. Blank answers
    // without such an error go on as an empty string.
    if (joined.empty() && remembered) return unexpected(std::move(*remembered));
    return vocabulary::apply_vocabulary(joined, input.vocabulary);
}

}  // namespace kelmor::pipeline
