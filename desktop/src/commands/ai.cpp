/*
 * Puts the assistant and the providers' model lists within reach of the page as commands. Each
 * handler reads its arguments first, so an unreadable call is refused before any work starts, then
 * calls the matching typed function and turns its result or error into the JSON reply. The
 * handlers share the shell's state and services by reference.
 */
#include "commands/ai.h"

#include "ai/llm.h"
#include "commands/dispatch.h"
#include "commands/keys.h"

namespace kelmor::desktop::commands {

namespace {

using platform::Call;
using platform::JsonText;

// An argument that arrives but does not parse as an action is reported under the name "action"
// with the parser's own message, so both kinds of failure reach the page in the same reply form.
Result<actions::Action, JsonText> read_action(const Call& call) {
    KELMOR_ASSIGN_OR_RETURN(const auto value, call.arg<json::Json>("action"));
    auto action = actions::Action::from_json(value);
    if (!action) return tl::unexpected(call.invalid_arg("action", action.error().message()));
    return std::move(*action);
}

}  // namespace

Result<assistant::AiOutcome, CommandError> ai_run(const AppState& state, const Services& services,
                                                  const actions::Action& action, std::string_view text) {
    // A change of settings during the run reaches only later calls.
    const settings::Settings settings = state.settings();
    KELMOR_ASSIGN_OR_RETURN(auto outcome, services.assistant.run(settings, action, text));
    return outcome;
}

Result<std::optional<summary::Summary>, CommandError> ai_summary(const AppState& state, const Services& services,
                                                                 std::string_view text) {
    const settings::Settings settings = state.settings();
    KELMOR_ASSIGN_OR_RETURN(auto made, services.assistant.summarize(settings, text));
    return made;
}

Result<std::vector<std::string>, CommandError> llm_models(Services& services, llm::LlmProviderId provider) {
    // When no key can be had, the command ends here, before a request is made.
    KELMOR_ASSIGN_OR_RETURN(const auto key, stored_key(services, secrets::key_group(provider)));
    KELMOR_ASSIGN_OR_RETURN(auto ids, llm::Llm(services.assistant.http(), key, provider).models());
    return ids;
}

void register_ai_commands(Shell& shell) {
    platform::CommandTable& table = shell.app->commands();
    // The handlers keep references to these two objects, so both must outlive every call made
    // through the table.
    const AppState& state = *shell.state;
    Services& services = *shell.services;

    add_listed(table, "ai_run", [&state, &services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto action, read_action(call));
        KELMOR_ASSIGN_OR_RETURN(const auto text, read_arg<std::string>(call, "text"));
        return answer(ai_run(state, services, action, text));
    });
    add_listed(table, "ai_summary", [&state, &services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto text, read_arg<std::string>(call, "text"));
        const auto made = ai_summary(state, services, text);
        if (!made) return tl::unexpected(to_reply(made.error()));
        // Having no summary is a success, answered as null; only a real error rejects the call.
        if (!*made) return JsonText::null();
        return JsonText::of((*made)->to_json());
    });
    add_listed(table, "llm_models", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto value, call.arg<json::Json>("provider"));
        const auto ids = llm_models(services, llm::LlmProviderId::from_json(value));
        if (!ids) return tl::unexpected(to_reply(ids.error()));
        return JsonText::of(json::OrderedJson(*ids));
    });
}

}  // namespace kelmor::desktop::commands
