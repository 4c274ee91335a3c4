// store/restart_mark.h — the small file that tells the next start-up whether to show
// the window after the program restarted itself.
// Guarantees: take removes the mark before looking at it, so a mark is used
// at most once; a mark counts only for the exact version it names and for
// 600 seconds; take never fails.
// Not here: when the shell writes and takes it (the desktop start-up).
#pragma once

#include "base/fsutil.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::restart_mark {

enum class Window : uint8_t { shown, hidden };

inline constexpr uint64_t kMaxAgeSeconds = 600;

// Writes "shown|hidden {now} {version}" (no line end), replacing any mark.
Result<void, fsutil::IoError> mark(const std::filesystem::path& path, Window window, uint64_t now,
                                   std::string_view version);
// The window state of a usable mark; nothing for a missing, malformed, stale
// or foreign one. A failed removal is reported on standard error only.
std::optional<Window> take(const std::filesystem::path& path, uint64_t now, std::string_view version);
// The mark's text, and the window state it gives at that time for that
// version, as written and as taken.
std::string mark_text(Window window, uint64_t now, std::string_view version);
std::optional<Window> read_mark(std::string_view content, uint64_t now, std::string_view version);
// Removes the mark; a missing one is success.
Result<void, fsutil::IoError> clear(const std::filesystem::path& path);

}  // namespace kelmor::restart_mark
