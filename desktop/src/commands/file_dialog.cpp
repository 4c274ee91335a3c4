/*
 * Wraps the desktop's open dialog in a PickFile, so callers get a path, an empty optional or an
 * error text.
 */
#include "commands/file_dialog.h"

#include "platform/dialog.h"

#include <utility>

namespace kelmor::desktop::commands {

PickFile native_dialog(std::string_view filter_name, std::span<const std::string_view> extensions) {
    // Name and extensions are copied into owned strings, because the returned function may outlive
    // the views.
    platform::FileFilter filter{std::string(filter_name), {}};
    for (const auto ext : extensions) filter.extensions.emplace_back(ext);
    return [filter = std::move(filter)](
               const std::string& title) -> Result<std::optional<std::filesystem::path>, std::string> {
        auto picked = platform::pick_file(title, filter);
        if (!picked) return unexpected(picked.error().message());
        return std::move(*picked);
    };
}

}  // namespace kelmor::desktop::commands
