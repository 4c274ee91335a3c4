#include "base/fsutil.h"

#include "base/report.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmor::fsutil {

namespace {

std::atomic<int> g_folder_flush_failure{0};
std::atomic<std::chrono::milliseconds::rep> g_pause_before_rename{0};

// The writes under way, and whether new ones may still begin.
struct Writes {
    std::mutex mutex;
    std::condition_variable changed;
    int under_way = 0;
    bool stopped = false;
};

Writes& writes() {
    // Never destroyed: a write may still run while the process exits.
    static Writes* w = new Writes;
    return *w;
}

// Counts one write from its first step to its last.
class WriteUnderWay {
public:
    WriteUnderWay() {
        Writes& w = writes();
        std::unique_lock lock(w.mutex);
        // The process is about to end: a write begun now could not finish.
        w.changed.wait(lock, [&w] { return !w.stopped; });
        ++w.under_way;
    }
    ~WriteUnderWay() {
        Writes& w = writes();
        std::lock_guard lock(w.mutex);
        --w.under_way;
        w.changed.notify_all();
    }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;
};

void close_quietly(int fd) {
    // A close after a failed write or flush adds nothing the caller can use.
    ::close(fd);
}

Result<void, IoError> write_all(int fd, const uint8_t* p, size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(IoError(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Flushes the folder that holds path, so the rename survives a power loss.
Result<void, IoError> flush_folder(const std::filesystem::path& folder) {
    if (int injected = g_folder_flush_failure.load()) return unexpected(IoError(injected));
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(IoError(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return unexpected(IoError(err));
    return {};
}

}  // namespace

std::string IoError::message() const { return std::strerror(code_); }

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    std::string bytes = path.native();
    bytes.append(suffix);
    return std::filesystem::path(std::move(bytes));
}

namespace {

// Creates the folder and every missing ancestor, each private to the user.
Result<void, IoError> make_folders(const std::filesystem::path& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return unexpected(IoError(ENOTDIR));
        return {};
    }
    if (errno != ENOENT) return unexpected(IoError(errno));
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) KELMOR_TRY(make_folders(parent));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(IoError(errno));
    return {};
}

}  // namespace

// The file is readable by its owner only (0600), and so is every folder it
// creates (0700), whatever the umask leaves: settings, history and
// recordings are private.
Result<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    const WriteUnderWay counted;
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) KELMOR_TRY(make_folders(parent));

    // Whatever stands at the temporary name (a leftover, a link, a pipe) is
    // removed, never written through: the file is always new and ours.
    const std::filesystem::path tmp = sibling(path, ".tmp");
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return unexpected(IoError(errno));
    int fd;
    do {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(IoError(errno));

    // A write or flush that fails (a full disk, a quota) takes its partial
    // file away with it rather than leave it taking up the room that is short.
    const auto fail = [&tmp, fd](int err) -> Result<void, IoError> {
        close_quietly(fd);
        ::unlink(tmp.c_str());
        return unexpected(IoError(err));
    };
    if (auto w = write_all(fd, bytes.data(), bytes.size()); !w) return fail(w.error().code());
    if (::fsync(fd) != 0) return fail(errno);
    ::close(fd);

    if (const auto pause = g_pause_before_rename.load()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(IoError(errno));

    // The root and an empty path have no folder to flush; a bare name lives in ".".
    if (path.empty() || path == path.root_path()) return {};
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    if (auto f = flush_folder(folder); !f)
        report("saved " + path.string() + ", but could not flush its folder: " + f.error().message());
    return {};
}

Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(IoError(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return unexpected(IoError(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

uint64_t unix_seconds_at(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t unix_seconds() { return unix_seconds_at(std::chrono::system_clock::now()); }

void fail_folder_flush_for_testing(int error_code) { g_folder_flush_failure.store(error_code); }

bool stop_writes(std::chrono::steady_clock::time_point until) {
    Writes& w = writes();
    std::unique_lock lock(w.mutex);
    w.stopped = true;
    return w.changed.wait_until(lock, until, [&w] { return w.under_way == 0; });
}

void pause_before_rename_for_testing(std::chrono::milliseconds pause) { g_pause_before_rename.store(pause.count()); }

}  // namespace kelmor::fsutil
