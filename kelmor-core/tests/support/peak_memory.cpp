/*
 * Forks a child that runs the work and measures how far its memory peak rises, then sends the
 * result back through a pipe. The message is the growth, the text's length and the text, in that
 * order, and the numbers go as raw bytes since both ends are the same program. The build decides
 * whether the figure comes from allocator hooks or from getrusage.
 */
#include "support/peak_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#define KELMOR_PEAK_OF_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELMOR_PEAK_OF_HEAP 1
#endif
#endif

#ifdef KELMOR_PEAK_OF_HEAP
// The sanitizer's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace kelmor::testing {
namespace {

#ifdef KELMOR_PEAK_OF_HEAP
// Bytes allocated since the hooks went in, less those freed (a block from
// before that is freed counts against it), and the most that was.
std::atomic<int64_t> live{0};
std::atomic<int64_t> top{0};

void on_malloc(const volatile void*, size_t size) {
    const int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = top.load();
    // A failed exchange reloads seen, so the loop ends once top is at least now, whichever thread
    // raised it.
    while (now > seen && !top.compare_exchange_weak(seen, now)) {
    }
}

void on_free(const volatile void* p) {
    // The hook is given no size, so the allocator is asked for it.
    if (p) live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

// The peak's growth while work runs.
int64_t measure(const std::function<std::string()>& work, std::string& said) {
    // The hooks stay in for good, which is harmless as only the forked child calls this.
    if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) return -1;
    said = work();
    return top.load();
}
#else
int64_t measure(const std::function<std::string()>& work, std::string& said) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    said = work();
    getrusage(RUSAGE_SELF, &after);
    // Linux counts ru_maxrss in kilobytes: 20000 before and 23000 after give 3072000 bytes. Work
    // that stays below the earlier peak gives 0.
    return (after.ru_maxrss - before.ru_maxrss) * int64_t{1024};
}
#endif

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // The pipe's end before all bytes came counts as failure; so a child that died early is
        // noticed.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Peak peak_of(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        std::string said;
        const int64_t grown = measure(work, said);
        const uint64_t length = said.size();
        const bool sent = write_all(fds[1], &grown, sizeof grown) && write_all(fds[1], &length, sizeof length) &&
                          write_all(fds[1], said.data(), said.size());
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(sent ? 0 : 1);
    }
    // With this copy open, the reads below would never see the pipe's end if the child died.
    close(fds[1]);
    Peak peak;
    uint64_t length = 0;
    if (!read_all(fds[0], &peak.grown, sizeof peak.grown) || !read_all(fds[0], &length, sizeof length)) {
        peak.grown = -1;
    } else {
        peak.said.resize(length);
        if (!read_all(fds[0], peak.said.data(), length)) peak.grown = -1;
    }
    close(fds[0]);
    int status = 0;
    // Reaped only after reading: a child whose text overfills the pipe blocks until it is read.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return peak;
}

int64_t peak_growth(const std::function<void()>& work) {
    return peak_of([&] {
               work();
               return std::string();
           })
        .grown;
}

}  // namespace kelmor::testing
