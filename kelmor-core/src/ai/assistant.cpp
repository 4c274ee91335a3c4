/*
 * Takes a user's text through checks, a key lookup and prompt building to one model request,
 * either for an action or for a summary. Both paths get the key through key(), which leaves the
 * calling thread for the read, and hand two prompts to a temporary Llm. They differ in what counts
 * as a failure: an action reports a declined consent or a missing key as an error, while a summary
 * yields nothing in both cases.
 */
#include "ai/assistant.h"

#include "ai/llm.h"
#include "base/text.h"

namespace kelmor::assistant {

std::string AssistantError::message() const {
    switch (kind_) {
        case Kind::NoText: return "there is no text";
        case Kind::ConsentDeclined: return "sending to a service is declined";
        case Kind::MissingKey: return "no API key is stored for " + std::string(secrets::key_group_name(group()));
        case Kind::Provider: return provider().message();
        case Kind::Secret: return secret().message();
        case Kind::Task: break;
    }
    // Only Task breaks out of the switch, so cause() finds the string it expects in the payload.
    return "a background task failed: " + cause();
}

json::OrderedJson AiOutcome::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    if (kind == Kind::Done) {
        out["kind"] = "done";
        out["text"] = text;
    } else {
        out["kind"] = "needsConsent";
    }
    return out;
}

Result<secrets::ApiKey, AssistantError> Assistant::key(secrets::KeyGroup group) const {
    // The lambda holds its own copy of the store handle, so it does not reach into this Assistant
    // from the other thread. The result has three layers, peeled off one per line below: the task,
    // the read of the store, and the key that may not be there.
    auto done = runtime::off_thread([store = store_, group] { return secrets::api_key(*store, group); });
    if (!done) return unexpected(AssistantError(std::move(done).error()));
    if (!*done) return unexpected(AssistantError((*done).error()));
    if (!**done) return unexpected(AssistantError::missing_key(group));
    return std::move(***done);
}

Result<AiOutcome, AssistantError> Assistant::run(const settings::Settings& settings, const actions::Action& action,
                                                 std::string_view text) const {
    if (text::trim(text).empty()) return unexpected(AssistantError::no_text());
    // Consent has three states: unset is an outcome that asks the user, false is an error, true
    // goes on. The unset test must come first, because the next line dereferences the optional.
    if (!settings.data_processing_consent) return AiOutcome::needs_consent();
    if (!*settings.data_processing_consent) return unexpected(AssistantError::consent_declined());
    const AiSettings& ai = settings.ai;
    KELMOR_ASSIGN_OR_RETURN(const auto api_key, key(secrets::key_group(ai.provider)));
    const std::string system = actions::system_prompt(action, ai.response_language, text);
    const std::string user = actions::user_prompt(action, ai.response_language, text);
    // Llm only borrows http_ and api_key; both outlive this expression.
    KELMOR_ASSIGN_OR_RETURN(auto answer,
                            llm::Llm(http_, api_key, ai.provider).complete(ai.model(ai.provider), system, user));
    return AiOutcome::done(std::move(answer));
}

Result<std::optional<summary::Summary>, AssistantError> Assistant::summarize(const settings::Settings& settings,
                                                                             std::string_view text) const {
    using None = std::optional<summary::Summary>;
    const AiSettings& ai = settings.ai;
    if (!ai.auto_summary || !summary::is_long_enough(text)) return None();
    // Unlike an action, a declined consent is no error here.
    if (settings.data_processing_consent != true) return None();
    // The result is inspected by hand because a missing key must end as nothing, while a failed
    // task or store read still reaches the caller as an error.
    auto api_key = key(secrets::key_group(ai.provider));
    if (!api_key) {
        if (api_key.error().kind() == AssistantError::Kind::MissingKey) return None();
        return unexpected(std::move(api_key).error());
    }
    const std::string system = summary::system_prompt(ai.response_language, text);
    const std::string user = summary::user_prompt(text);
    KELMOR_ASSIGN_OR_RETURN(const auto answer,
                            llm::Llm(http_, *api_key, ai.provider).complete(ai.model(ai.provider), system, user));
    summary::Summary parsed = summary::parse(answer);
    if (parsed.summary.empty() && parsed.points.empty()) return None();
    return parsed;
}

}  // namespace kelmor::assistant
