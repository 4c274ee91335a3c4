#include "base/report.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kelmor {

void report(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 9);
    out.append("kelmor: ").append(line).push_back('\n');
    // One write keeps the line whole; a short write to a pipe of this size
    // does not happen in practice, but finish it rather than drop the tail.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kelmor
