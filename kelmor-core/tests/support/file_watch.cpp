/*
 * Counts writes and removals of one file through inotify. It watches the folder, not the file, so
 * a file that is created later or replaced by a rename is still seen. The counters move only when
 * writes or removals drains the queue, and they add up over the object's life.
 */
#include "support/file_watch.h"

#include <stdexcept>

#include <sys/inotify.h>
#include <unistd.h>

namespace kelmor::testing {

FileWatch::FileWatch(const std::filesystem::path& file) : name_(file.filename().native()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    // A bare name such as "a.txt" has an empty parent, which inotify cannot watch.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0)
        throw std::runtime_error("cannot watch " + folder.string());
}

FileWatch::~FileWatch() { ::close(fd_); }

// Events are queued when the system call happens, so everything an
// operation did is readable once it has returned.
void FileWatch::drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        // The descriptor is non-blocking, so an empty queue ends the loop with -1.
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->len > 0 && name_ == e->name) {
                if (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) ++writes_;
                if (e->mask & IN_DELETE) ++removals_;
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

int FileWatch::writes() {
    drain();
    return writes_;
}

int FileWatch::removals() {
    drain();
    return removals_;
}

}  // namespace kelmor::testing
