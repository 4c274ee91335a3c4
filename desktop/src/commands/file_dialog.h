// commands/file_dialog.h — the open dialog as the file commands see it: one
// function from a title to the chosen path, so their bodies run with a
// scripted stand-in in tests and the desktop's dialog in the program.
// Guarantees: a cancel is an empty answer, never an error.
// Not here: the dialog itself (platform/dialog.h), what the file is for.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelmor::desktop::commands {

// The open dialog for one file: its path, nothing when cancelled, or the
// text of why the chosen entry is no local path.
using PickFile = std::function<Result<std::optional<std::filesystem::path>, std::string>(const std::string& title)>;

// The desktop's open dialog with one filter of these extensions (any letter
// case), no starting folder and no preset name. Call it off the main thread.
PickFile native_dialog(std::string_view filter_name, std::span<const std::string_view> extensions);

}  // namespace kelmor::desktop::commands
