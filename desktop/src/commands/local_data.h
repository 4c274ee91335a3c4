// commands/local_data.h — the table rows of the commands over what is kept on
// this machine: API keys, the history, the draft and the restart mark, and the
// kept recordings.
// Guarantees: every argument is read before a body runs.
// Not here: the bodies (commands/keys.h, history.h, draft.h, unsent.h).
#pragma once

#include "commands/dispatch.h"
#include "shell.h"

#include <functional>
#include <string_view>

namespace kelmor::desktop::commands {

using AddCommand = std::function<void(std::string_view name, Body body)>;

void register_local_data_commands(Shell& shell, const AddCommand& add);

}  // namespace kelmor::desktop::commands
