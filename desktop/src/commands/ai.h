// commands/ai.h — the AI commands: an action on a text, the automatic summary
// of a new dictation, and the chosen provider's language models.
// Guarantees: each takes its settings copy once, at its start, and holds no
// lock while the provider works; the credential store is read only on the
// blocking pool; arguments are read before any body runs.
// Not here: the assistant and the lists themselves (core ai/assistant.h, ai/llm.h).
#pragma once

#include "ai/actions.h"
#include "ai/assistant.h"
#include "ai/provider_id.h"
#include "ai/summary.h"
#include "base/result.h"
#include "error.h"
#include "services.h"
#include "shell.h"
#include "state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::desktop::commands {

Result<assistant::AiOutcome, CommandError> ai_run(const AppState& state, const Services& services,
                                                  const actions::Action& action, std::string_view text);
Result<std::optional<summary::Summary>, CommandError> ai_summary(const AppState& state, const Services& services,
                                                                 std::string_view text);
// Needs only the provider's key: no consent, no settings.
Result<std::vector<std::string>, CommandError> llm_models(Services& services, llm::LlmProviderId provider);

void register_ai_commands(Shell& shell);

}  // namespace kelmor::desktop::commands
