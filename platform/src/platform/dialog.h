// dialog.h — the desktop's native dialog for opening one file.
// Guarantees: the dialog runs on the main thread whatever thread asks, and
// the asking thread waits until the user closed it; a cancel is no error.
// Not here: what the file is for.
#pragma once

#include "platform/app.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

// The chosen file's local path, or nothing when the user cancelled. Fails
// when the chosen entry is no local file, and on the main thread itself
// (the wait would stop the loop the dialog runs on).
tl::expected<std::optional<std::filesystem::path>, PlatformError> pick_file(const std::string& title,
                                                                            const FileFilter& filter);

// The glob that matches the extension in any letter case ("*.[wW][aA][vV]").
std::string any_case_glob(const std::string& extension);

}  // namespace kelmor::platform
