/*
 * Transcribes a recording through OpenAI and, when no language was chosen, may spend up to two
 * more requests on a better answer. ask makes one request and read_answer reads it, while
 * follow_up adds a further answer to the vector that transcribe owns. transcribe decides from the
 * first answer's language list and duration whether to ask again, then picks by word count,
 * leaning towards the answer pinned to a language. Later answers are referred to by their index in
 * that vector.
 */
#include "stt/openai.h"

#include "base/text.h"
#include "net/answer.h"

namespace kelmor::providers::openai {

namespace {

constexpr double kPinAfterSeconds = 120.0;
constexpr double kPinnedShare = 0.9;

std::string joined(std::span<const std::string> terms) {
    std::string out;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += terms[i];
    }
    return out;
}

bool names_a_language(const Answer& a) { return a.languages && !a.languages->empty(); }

}  // namespace

Result<Answer, ProviderError> read_answer(const json::Parsed& doc) {
    using answer::Null;
    using answer::Record;
    KELMOR_ASSIGN_OR_RETURN(const Record root, Record::root(doc, "struct RawAnswer", {"text", "languages", "usage"}));
    Answer out;
    KELMOR_ASSIGN_OR_RETURN(auto text, root.string("text", Null::refused));
    out.text = std::move(text).value_or("");
    KELMOR_ASSIGN_OR_RETURN(auto languages, root.records("languages", Null::absent, "struct RawLanguage", {"code"}));
    if (languages) {
        // An empty list is kept apart from no list at all, because only the empty one makes
        // transcribe ask again. A list whose codes are all missing or empty also ends up empty.
        out.languages.emplace();
        for (const Record& l : *languages) {
            KELMOR_ASSIGN_OR_RETURN(auto code, l.string("code", Null::absent));
            if (code && !code->empty()) out.languages->push_back(std::move(*code));
        }
    }
    KELMOR_ASSIGN_OR_RETURN(auto usage, root.record("usage", Null::absent, "struct RawUsage", {"seconds"}));
    if (usage) {
        KELMOR_ASSIGN_OR_RETURN(auto seconds, usage->number("seconds", Null::absent));
        // Without a duration this stays 0, which is below kPinAfterSeconds, so no pinned request
        // follows.
        out.seconds = seconds.value_or(0);
    }
    return out;
}

bool takes_language_list(std::string_view model) {
    return !model.starts_with("whisper-") && !model.starts_with("gpt-4o");
}

Fields told(std::string_view model, std::string_view code) {
    // "whisper-1" with "de" gives the field "language" with the value "de"; a model that takes a
    // list gets "languages[]" instead.
    return {{takes_language_list(model) ? "languages[]" : "language", std::string(code)}};
}

size_t words_in(std::string_view text) { return text::split_white_space(text).size(); }

bool is_file_model(std::string_view name) {
    const std::string lower = text::to_lower_full(name);
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    // "gpt-4o-transcribe" passes, "gpt-4o-transcribe-diarize" does not.
    return (has("whisper") || has("transcribe")) && !has("realtime") && !has("live") && !has("diarize");
}

Result<Answer, ProviderError> OpenAi::ask(const http::Borrowed& audio, std::string_view model,
                                          std::span<const std::string> terms, const Fields& extra,
                                          const secrets::ApiKey& key, const runtime::CancelToken& cancel) const {
    http::Form form;
    form.file("file", "audio.wav", "audio/wav", audio);
    form.text("model", std::string(model));
    for (const auto& [name, value] : extra) form.text(name, value);
    if (!terms.empty()) form.text("prompt", joined(terms));
    auto req = http_.post(http_.endpoints().openai + "/audio/transcriptions")
                   .bearer(key.text())
                   .form(form)
                   .timeout(http::transcribe_timeout(audio.size()));
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(req), key, cancel));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(response));
    return read_answer(doc);
}

Result<std::optional<size_t>, ProviderError> OpenAi::follow_up(std::vector<Answer>& answers,
                                                               const http::Borrowed& audio, std::string_view model,
                                                               std::span<const std::string> terms, const Fields& extra,
                                                               const secrets::ApiKey& key,
                                                               const runtime::CancelToken& cancel) const {
    auto answer = ask(audio, model, terms, extra, key, cancel);
    if (!answer) {
        // A failed request leaves answers as it was, so indexes handed out earlier still hold. The
        // kind of failure plays no part here, only whether there are words to fall back on.
        for (const auto& a : answers)
            if (words_in(a.text) > 0) return std::nullopt;
        return unexpected(std::move(answer).error());
    }
    answers.push_back(std::move(*answer));
    return answers.size() - 1;
}

Result<std::string, ProviderError> OpenAi::transcribe(const SttRequest& request, const secrets::ApiKey& key,
                                                      const runtime::CancelToken& cancel) const {
    const http::Borrowed audio = request.wav();
    const auto model = request.model;
    const auto terms = request.terms;
    // With a chosen language the one answer is final: its text is returned even when it is blank.
    if (request.language) {
        KELMOR_ASSIGN_OR_RETURN(const Answer a,
                                ask(audio, model, terms, told(model, request.language->code()), key, cancel));
        return a.text;
    }

    std::vector<Answer> answers;
    // Three is the most this method collects: the first answer, a chunked one and a pinned one. A
    // further follow-up would need a larger number here.
    answers.reserve(3);  // a0 below stays valid while follow-ups append
    KELMOR_ASSIGN_OR_RETURN(Answer first, ask(audio, model, terms, {}, key, cancel));
    answers.push_back(std::move(first));
    const Answer& a0 = answers[0];
    const bool takes = takes_language_list(model);
    const bool listed_none = takes && a0.languages && a0.languages->empty();
    std::optional<std::string> single;
    if (a0.languages && a0.languages->size() == 1) single = (*a0.languages)[0];

    std::optional<size_t> pinned;
    // One listed language leads to a pinned request, but only for audio longer than 120 seconds.
    // An empty list leads to a chunked request and then a pinned one. Several languages, no list,
    // or a model that takes no language list leave the first answer to stand alone.
    if (takes && single) {
        if (a0.seconds > kPinAfterSeconds) {
            KELMOR_ASSIGN_OR_RETURN(pinned, follow_up(answers, audio, model, terms, told(model, *single), key, cancel));
        }
    } else if (listed_none) {
        KELMOR_ASSIGN_OR_RETURN(const auto chunked,
                                follow_up(answers, audio, model, terms, {{"chunking_strategy", "auto"}}, key, cancel));
        // The fallback is pinned unless the chunked answer names exactly one language, which then
        // takes its place.
        std::string code(request.fallback.code());
        if (chunked) {
            const auto& langs = answers[*chunked].languages;
            if (langs && langs->size() == 1) code = (*langs)[0];
        }
        KELMOR_ASSIGN_OR_RETURN(pinned, follow_up(answers, audio, model, terms, told(model, code), key, cancel));
    }

    size_t best = 0;
    // Only a strictly larger count wins, so on a tie the earlier answer stays.
    for (size_t i = 1; i < answers.size(); ++i)
        if (words_in(answers[i].text) > words_in(answers[best].text)) best = i;
    size_t chosen = best;
    // The pinned answer need not have the most words, only 90 percent of them. With 40, 100 and 92
    // words, the last one pinned, the limit is 90 and the 92 are chosen; with 85 the 100 would
    // stay.
    if (pinned && static_cast<double>(words_in(answers[*pinned].text)) >=
                      kPinnedShare * static_cast<double>(words_in(answers[best].text)))
        chosen = *pinned;

    // A result without words is an error only if no answer, follow-ups included, named a language;
    // otherwise the text is returned as it stands.
    if (listed_none && words_in(answers[chosen].text) == 0) {
        bool any_code = false;
        for (const auto& a : answers) any_code = any_code || names_a_language(a);
        if (!any_code) return unexpected(ProviderError::no_language());
    }
    return std::move(answers[chosen].text);
}

}  // namespace kelmor::providers::openai
