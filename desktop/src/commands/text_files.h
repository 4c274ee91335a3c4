// commands/text_files.h — text_pick: a text, Markdown or HTML file chosen in
// the desktop's open dialog and answered as plain text for reading aloud.
// Guarantees: the dialog and the reading are one job on the blocking pool; a
// cancel answers nothing and is no error; the page gets the text, never the
// path or the file name.
// Not here: reading and converting the file (core readaloud/text_file.h), the
// dialog itself (platform/dialog.h).
#pragma once

#include "base/result.h"
#include "commands/file_dialog.h"
#include "error.h"
#include "shell.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::desktop::commands {

// The dialog's one filter, in this order; read_text_file checks the name again.
inline constexpr std::array<std::string_view, 5> kTextExtensions = {"txt", "md", "markdown", "html", "htm"};
inline constexpr std::string_view kTextFilterName = "Text";

// The chosen file's text; nothing when the user cancelled.
Result<std::optional<std::string>, CommandError> text_pick(const PickFile& pick, const std::string& title);

void register_text_file_commands(Shell& shell);

}  // namespace kelmor::desktop::commands
