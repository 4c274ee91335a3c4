/*
 * Lets the user pick a text file and answers its contents. text_pick runs the dialog and the
 * reading, and its row maps the three outcomes: an error reply, null for a cancel, or the text as
 * a JSON string.
 */
#include "commands/text_files.h"

#include "commands/dispatch.h"
#include "readaloud/text_file.h"

#include <utility>

namespace kelmor::desktop::commands {

Result<std::optional<std::string>, CommandError> text_pick(const PickFile& pick, const std::string& title) {
    // Capturing by reference works because blocking returns only once the job has given its
    // result.
    return blocking([&]() -> Result<std::optional<std::string>, CommandError> {
        auto picked = pick(title);
        if (!picked) return unexpected(CommandError(CommandError::Task{std::move(picked).error()}));
        // An empty optional inside a success, so an empty file's text stays distinct from a
        // cancel.
        if (!*picked) return std::optional<std::string>();
        KELMOR_ASSIGN_OR_RETURN(auto text, text_file::read_text_file(**picked));
        return std::optional<std::string>(std::move(text));
    });
}

void register_text_file_commands(Shell& shell) {
    const PickFile pick = native_dialog(kTextFilterName, kTextExtensions);
    add_listed(shell.app->commands(), "text_pick", [pick](const platform::Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto title, read_arg<std::string>(call, "title"));
        auto text = text_pick(pick, title);
        if (!text) return tl::unexpected(to_reply(text.error()));
        if (!*text) return platform::JsonText::null();
        return platform::JsonText::string(**text);
    });
}

}  // namespace kelmor::desktop::commands
