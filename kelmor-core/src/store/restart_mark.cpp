/*
 * Writes a one-line mark of window state, time and version, and later reads it back once, where a
 * mark that fails a check counts as none.
 */
#include "store/restart_mark.h"

#include "base/report.h"
#include "base/text.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kelmor::restart_mark {

Result<void, fsutil::IoError> mark(const std::filesystem::path& path, Window window, uint64_t now,
                                   std::string_view version) {
    return fsutil::write_atomic(path, mark_text(window, now, version));
}

std::string mark_text(Window window, uint64_t now, std::string_view version) {
    std::string line = window == Window::hidden ? "hidden " : "shown ";
    line += std::to_string(now);
    line += ' ';
    line += version;
    return line;
}

Result<void, fsutil::IoError> clear(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(fsutil::IoError(errno));
    return {};
}

std::optional<Window> take(const std::filesystem::path& path, uint64_t now, std::string_view version) {
    auto content = fsutil::read_file(path);
    if (!content) return std::nullopt;
    // A mark that could not be removed is still used; the failure is only reported.
    if (auto removed = clear(path); !removed) report("could not remove the restart mark: " + removed.error().message());
    return read_mark(*content, now, version);
}

std::optional<Window> read_mark(std::string_view content, uint64_t now, std::string_view version) {
    if (!text::is_valid_utf8(content)) return std::nullopt;
    const auto pieces = text::split_white_space(content);
    // A version with white space in it never matches: "1.2 beta" makes four pieces.
    if (pieces.size() != 3) return std::nullopt;
    const auto written = text::parse_u64(pieces[1]);
    if (!written || pieces[2] != version) return std::nullopt;
    // A clock set back gives age 0 instead of wrapping round to a huge number. Written at 1000, a
    // mark still counts at 1600 and no longer at 1601.
    const uint64_t age = now > *written ? now - *written : 0;
    if (age > kMaxAgeSeconds) return std::nullopt;
    if (pieces[0] == "shown") return Window::shown;
    if (pieces[0] == "hidden") return Window::hidden;
    return std::nullopt;
}

}  // namespace kelmor::restart_mark
