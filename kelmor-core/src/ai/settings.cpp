/*
 * Converts the AI section between JSON and AiSettings and settles which model a provider uses.
 * read_members() and to_json() must use the same four keys, or a saved setting is lost on the next
 * read. The models map is keyed by provider name, which is how model() finds an entry before it
 * turns to default_model().
 */
#include "ai/settings.h"

namespace kelmor::assistant {

namespace {

std::string_view default_model(llm::LlmProviderId provider) {
    switch (provider) {
        case llm::LlmProviderId::OpenAi: return "gpt-6-luna";
        case llm::LlmProviderId::Anthropic: return "claude-sonnet-5-5";
        case llm::LlmProviderId::Gemini: return "gemini-3.8-flash";
        case llm::LlmProviderId::Mistral: return "mistral-small-latest";
    }
    // Reached only by a value outside the four cases; it matches the model of the table's default
    // provider.
    return "mistral-small-latest";
}

}  // namespace

std::string AiSettings::model(llm::LlmProviderId for_provider) const {
    return settings::non_empty_or(models, for_provider.name(), default_model(for_provider));
}

AiSettings AiSettings::read_members(const json::Json& object) {
    using settings::member_or_null;
    AiSettings out;
    out.provider = llm::LlmProviderId::from_json(member_or_null(object, "provider"));
    out.models = settings::readable_strings(member_or_null(object, "models"));
    out.response_language = actions::ResponseLanguage::from_json(member_or_null(object, "responseLanguage"));
    out.auto_summary = readable_flag_on(member_or_null(object, "autoSummary"));
    return out;
}

json::OrderedJson AiSettings::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["provider"] = provider.name();
    out["models"] = settings::write_strings(models);
    out["responseLanguage"] = response_language.name();
    out["autoSummary"] = auto_summary;
    return out;
}

// The type is tested first, so get<bool>() runs only on a boolean. Null, 0 and the string "false"
// all read as true.
bool readable_flag_on(const json::Json& value) { return !value.is_boolean() || value.get<bool>(); }

}  // namespace kelmor::assistant
