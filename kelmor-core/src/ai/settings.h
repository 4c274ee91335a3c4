// ai/settings.h — the AI assistant. For now: its settings section ("ai") with
// the provider, the chosen models and the answer language.
// Guarantees: reading the section never fails; model() never returns an
// empty name.
#pragma once

#include "ai/actions.h"
#include "ai/provider_id.h"
#include "base/json.h"
#include "store/settings/readable.h"

#include <string>

namespace kelmor::assistant {

struct AiSettings {
    llm::LlmProviderId provider;
    settings::StringMap models;  // provider name → chosen model; keys not validated
    actions::ResponseLanguage response_language;
    bool auto_summary = true;

    // The stored model for the provider when it is not empty, otherwise the
    // provider's default model.
    std::string model(llm::LlmProviderId for_provider) const;

    // Each known member of an object read on its own (see readable_section).
    static AiSettings read_members(const json::Json& object);
    json::OrderedJson to_json() const;

    bool operator==(const AiSettings&) const = default;
};

// A JSON boolean gives its value; anything else true.
bool readable_flag_on(const json::Json& value);

}  // namespace kelmor::assistant
