// dialog.h — the desktop's native dialog for opening one file, and a question
// with a few answers.
// Guarantees: the file dialog runs on the main thread whatever thread asks,
// and the asking thread waits until the user closed it; a cancel is no error.
// The question never waits: its answer comes later, once.
// Not here: what the file is for.
#pragma once

#include "platform/app.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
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

struct Question {
    std::string title;
    std::string text;
    // In order, an underscore before each one's access key; the first is
    // the default, and closing the dialog answers it.
    std::vector<std::string> answers;
};

// Shows the question above the others, and calls answered with the index of
// the chosen answer. over: the window it belongs to, whose dialog it is,
// centred on it (show that first); null: a window of its own, centred on
// the screen. Main thread.
void ask(const Question& question, Window* over, std::function<void(std::size_t)> answered);

// The glob that matches the extension in any letter case ("*.[wW][aA][vV]").
std::string any_case_glob(const std::string& extension);

}  // namespace kelmor::platform
