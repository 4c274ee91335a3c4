/*
 * Drives the reader that reads texts aloud and lists a provider's voices. speech_read occupies its
 * caller for the whole reading, so stop, pause and resume come in as separate calls and reach it
 * through the same services.reader. Progress travels the other way, from the reader's callback
 * through Emit to the page. Errors of the reader and the voice list become CommandErrors, which
 * the rows turn into replies.
 */
#include "commands/speech.h"

#include "commands/dispatch.h"
#include "commands/keys.h"

#include <utility>

namespace kelmor::desktop::commands {

namespace {

using platform::Call;
using platform::JsonText;

// The provider argument: any value is a provider (unknown ones are
// Mistral), but it must be there.
Result<tts::TtsProviderId, JsonText> read_provider(const Call& call) {
    // Only absence is an error: a provider given as null is found here and goes on to from_json.
    const auto it = call.args().find("provider");
    if (it == call.args().end())
        return tl::unexpected(
            call.invalid_arg("provider", "command " + call.name() + " missing required key provider"));
    return tts::TtsProviderId::from_json(*it);
}

}  // namespace

Result<reader::ReadOutcome, CommandError> speech_read(const AppState& state, Services& services, std::string_view text,
                                                      const Emit& emit) {
    // A copy, so settings changed during a long reading do not reach it halfway through.
    const settings::Settings settings = state.settings();
    // The callback holds emit by reference, which works because read returns only after the
    // reading has ended.
    auto outcome = services.reader->read(
        settings.speech, settings.data_processing_consent, text,
        [&emit](const reader::ReadProgress& progress) { emit("speech://progress", JsonText::of(progress.to_json())); });
    if (!outcome) return tl::unexpected(CommandError(std::move(outcome).error()));
    return *outcome;
}

Result<void, CommandError> speech_stop(Services& services) {
    // The job takes its own copy of the reader handle instead of a reference to the services.
    // Pause and resume below follow the same pattern.
    return blocking([reader = services.reader]() -> Result<void, CommandError> {
        reader->stop();
        return {};
    });
}

Result<void, CommandError> speech_pause(Services& services) {
    return blocking([reader = services.reader]() -> Result<void, CommandError> {
        reader->pause();
        return {};
    });
}

Result<void, CommandError> speech_resume(Services& services) {
    return blocking([reader = services.reader]() -> Result<void, CommandError> {
        reader->resume();
        return {};
    });
}

Result<std::vector<tts::VoiceOption>, CommandError> tts_voices(Services& services, tts::TtsProviderId provider) {
    // The provider decides which group's key is needed. Without a usable key the function returns
    // here, before the voice list is asked for.
    KELMOR_ASSIGN_OR_RETURN(const auto key, stored_key(services, secrets::key_group(provider)));
    auto voices = services.reader->tts().voices(provider, key);
    if (!voices) return tl::unexpected(CommandError(std::move(voices).error()));
    return std::move(*voices);
}

void register_speech_commands(Shell& shell) {
    platform::CommandTable& table = shell.app->commands();
    platform::App& app = *shell.app;
    AppState& state = *shell.state;
    Services& services = *shell.services;
    // Copied into the speech_read row, since this local is gone by the time a call arrives; the
    // app it refers to must outlive the table.
    const Emit emit = [&app](std::string_view event, const JsonText& payload) {
        ignore_error(app.emit(event, payload), "the page may be gone; progress is best effort");
    };

    add_listed(table, "speech_read", [&state, &services, emit](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto text, read_arg<std::string>(call, "text"));
        auto outcome = speech_read(state, services, text, emit);
        if (!outcome) return tl::unexpected(to_reply(outcome.error()));
        return JsonText::of(reader::to_json(*outcome));
    });
    add_listed(table, "speech_stop", [&services](const Call&) -> Answer { return answer(speech_stop(services)); });
    add_listed(table, "speech_pause", [&services](const Call&) -> Answer { return answer(speech_pause(services)); });
    add_listed(table, "speech_resume", [&services](const Call&) -> Answer { return answer(speech_resume(services)); });
    add_listed(table, "tts_voices", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto provider, read_provider(call));
        auto voices = tts_voices(services, provider);
        if (!voices) return tl::unexpected(to_reply(voices.error()));
        // Starts as an array, so a provider without voices answers [] and not null.
        json::OrderedJson list = json::OrderedJson::array();
        for (const auto& v : *voices) list.push_back(v.to_json());
        return JsonText::of(list);
    });
}

}  // namespace kelmor::desktop::commands
