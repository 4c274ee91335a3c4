// What the program reads back from its own files, which anything may have
// changed: the history's opened content ('A') and the restart mark ('B').
// Each reads as a value or an error, never crashes, and what the program
// writes reads back as written.
#include "store/history.h"
#include "store/restart_mark.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kelmor;

constexpr std::string_view kVersion = "1.0.1";

void history_content(std::string_view plain) {
    const auto entries = history::read_content(plain);
    if (!entries) {
        if (entries.error().kind() != history::HistoryError::Kind::Damaged) std::abort();
        return;
    }
    const auto again = history::read_content(history::content_of(*entries));
    if (!again || *again != *entries) std::abort();
}

void mark_content(std::string_view content) {
    using restart_mark::Window;
    constexpr uint64_t kNow = 1000;
    (void)restart_mark::read_mark(content, kNow, kVersion);
    // Written now, the mark counts for the next 600 seconds and not after.
    for (const Window window : {Window::shown, Window::hidden}) {
        const std::string text = restart_mark::mark_text(window, kNow, kVersion);
        if (restart_mark::read_mark(text, kNow + restart_mark::kMaxAgeSeconds, kVersion) != window) std::abort();
        if (restart_mark::read_mark(text, kNow + restart_mark::kMaxAgeSeconds + 1, kVersion)) std::abort();
        // Another version's mark never counts.
        if (restart_mark::read_mark(text, kNow, content) && content != kVersion) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (static_cast<uint8_t>(data[0] - 'A') % 2 == 0) {
        history_content(body);
    } else {
        mark_content(body);
    }
    return 0;
}
