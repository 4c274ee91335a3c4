#include "base/fsutil.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// fsync and rename are interposed for this test binary, so the order in which
// write_atomic really makes those calls can be seen from outside. They are
// recorded only on a thread that has a recorder, and fsync fails only on a
// thread that asks it to; everything else passes through.
namespace {

thread_local std::vector<std::string>* g_recorded = nullptr;
thread_local int g_fsync_failure = 0;

std::string fd_path(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

template <typename F>
F* real(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto* const next = real<int(int)>("fsync");
    if (g_recorded) g_recorded->push_back("fsync " + fd_path(fd));
    if (g_fsync_failure) {
        errno = g_fsync_failure;
        return -1;
    }
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto* const next = real<int(const char*, const char*) noexcept>("rename");
    if (g_recorded) g_recorded->push_back(std::string("rename ") + from + " " + to);
    return next(from, to);
}

namespace kelmor::fsutil {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::ScopedCwd;
using kelmor::testing::TempDir;

std::string content(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : "<" + r.error().message() + ">";
}

TEST(WriteAtomic, NestedRelativePathCreatesFolders) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    ASSERT_OK(write_atomic("a/b/c.json", "{}"));
    EXPECT_EQ(content(dir / "a/b/c.json"), "{}");
    EXPECT_FALSE(fs::exists(dir / "a/b/c.json.tmp"));
}

TEST(WriteAtomic, BareNameLeftoverTmpAndEmptyContent) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    { std::ofstream(dir / "c.json.tmp") << "a much longer leftover from an earlier failure"; }
    ASSERT_OK(write_atomic("c.json", "new"));
    EXPECT_EQ(content(dir / "c.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "c.json.tmp"));

    ASSERT_OK(write_atomic("c.json", std::string_view()));
    EXPECT_TRUE(fs::exists(dir / "c.json"));
    EXPECT_EQ(fs::file_size(dir / "c.json"), 0u);
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndCompleteTmp) {
    TempDir dir;
    const fs::path target = dir / "target";
    fs::create_directories(target / "inside");  // a non-empty folder where the file should go
    const std::string bytes(100000, 'x');
    auto r = write_atomic(target, bytes);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(content(sibling(target, ".tmp")), bytes);
}

// The process may write files up to a size, as a full disk lets it: beyond
// it a write fails with EFBIG (SIGXFSZ ignored meanwhile).
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

class ScopedFsyncFailure {
public:
    explicit ScopedFsyncFailure(int error) { g_fsync_failure = error; }
    ~ScopedFsyncFailure() { g_fsync_failure = 0; }
};

// A write that runs out of room or a flush that fails: the error comes back,
// the old file is untouched, and no partial temporary file is left behind
// taking up the room that ran short.
TEST(WriteAtomic, AFailedWriteOrFlushLeavesNoTemporaryFile) {
    const struct {
        const char* name;
        int error;
        std::function<std::shared_ptr<void>()> inject;
    } cases[] = {
        {"a write past the room there is", EFBIG, [] { return std::make_shared<ScopedFileSizeLimit>(4096); }},
        {"a flush that fails", EIO, [] { return std::make_shared<ScopedFsyncFailure>(EIO); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "history.klh";
        std::ofstream(target) << "old";
        Result<void, IoError> r;
        {
            const auto injected = c.inject();
            r = write_atomic(target, std::string(100000, 'x'));
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.error);
        EXPECT_EQ(content(target), "old");
        EXPECT_FALSE(fs::exists(fs::symlink_status(sibling(target, ".tmp"))));
    }
}

TEST(WriteAtomic, FailuresBeforeTheRenameTouchNothing) {
    TempDir dir;
    std::ofstream(dir / "file") << "old";
    // A file where a folder is needed: creating the parent fails.
    EXPECT_FALSE(write_atomic(dir / "file/sub/x.json", "new"));
    EXPECT_EQ(content(dir / "file"), "old");
    // A folder where the temporary file would go: opening it fails.
    fs::create_directories(dir / "t.json.tmp");
    std::ofstream(dir / "t.json") << "old";
    auto r = write_atomic(dir / "t.json", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EISDIR);
    EXPECT_EQ(content(dir / "t.json"), "old");
}

TEST(WriteAtomic, FailedFolderFlushStillSucceedsWithOneLine) {
    TempDir dir;
    const fs::path target = dir / "s.json";
    fail_folder_flush_for_testing(EIO);
    ::testing::internal::CaptureStderr();
    auto r = write_atomic(target, "content");
    const std::string err = ::testing::internal::GetCapturedStderr();
    fail_folder_flush_for_testing(0);
    ASSERT_OK(r);
    EXPECT_EQ(content(target), "content");
    EXPECT_EQ(
        err, "kelmor: saved " + target.string() + ", but could not flush its folder: " + IoError(EIO).message() + "\n");
}

TEST(WriteAtomic, FlushesTheFileThenRenamesThenFlushesTheFolder) {
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    const fs::path target = folder / "s.json";
    std::vector<std::string> recorded;
    g_recorded = &recorded;
    auto r = write_atomic(target, "content");
    g_recorded = nullptr;
    ASSERT_OK(r);
    const std::string tmp = sibling(target, ".tmp").string();
    EXPECT_EQ(recorded, (std::vector<std::string>{"fsync " + tmp, "rename " + tmp + " " + target.string(),
                                                  "fsync " + folder.string()}));
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteAtomic, FilesAndNewFoldersArePrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{000}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        ScopedUmask scoped(mask);
        const fs::path file = dir / "config/app/settings.json";
        ASSERT_OK(write_atomic(file, "{}"));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(dir / "config/app"), 0700u);
        EXPECT_EQ(mode_of(dir / "config"), 0700u);

        // A file from before, open to everyone, is private after its next write;
        // a folder that already existed keeps its mode.
        const fs::path old = dir / "shared/history.klh";
        fs::create_directories(dir / "shared");
        fs::permissions(dir / "shared", fs::perms(0755));
        std::ofstream(old) << "old";
        fs::permissions(old, fs::perms(0644));
        ASSERT_OK(write_atomic(old, "new"));
        EXPECT_EQ(mode_of(old), 0600u);
        EXPECT_EQ(mode_of(dir / "shared"), 0755u);
    }
}

// Whatever was planted at the temporary name is replaced, never written
// through: its target keeps its content and the file written is a plain file.
TEST(WriteAtomic, NeverFollowsOrReusesWhatStandsAtTheTemporaryName) {
    const struct {
        std::string name;
        // Returns a descriptor to close afterwards, or -1.
        std::function<int(const fs::path& tmp, const fs::path& victim)> plant;
    } cases[] = {
        {"a link to another file",
         [](const fs::path& tmp, const fs::path& victim) {
             fs::create_symlink(victim, tmp);
             return -1;
         }},
        {"a dangling link",
         [](const fs::path& tmp, const fs::path& victim) {
             fs::create_symlink(victim.string() + ".absent", tmp);
             return -1;
         }},
        // With a reader attached, so writing into it would not block.
        {"a FIFO",
         [](const fs::path& tmp, const fs::path&) {
             EXPECT_EQ(::mkfifo(tmp.c_str(), 0666), 0);
             return ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         }},
        {"a file of someone's, open to all",
         [](const fs::path& tmp, const fs::path&) {
             std::ofstream(tmp) << "planted";
             fs::permissions(tmp, fs::perms(0666));
             return -1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "settings.json";
        const fs::path victim = dir / "victim";
        std::ofstream(victim) << "victim";
        const int held = c.plant(sibling(target, ".tmp"), victim);
        auto written = write_atomic(target, "new");
        if (held >= 0) ::close(held);
        ASSERT_OK(written);
        EXPECT_EQ(content(target), "new");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(content(victim), "victim");
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim.string() + ".absent")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(sibling(target, ".tmp"))));
    }
}

// A process about to end lets the write under way finish, so no temporary
// file is left; in processes of their own, since no write begins afterwards.
TEST(StopWrites, AWriteUnderWayFinishesFirst) {
    EXPECT_EXIT(
        {
            const fs::path folder = fs::temp_directory_path() / ("kelmor-stop-writes-" + std::to_string(::getpid()));
            const fs::path file = folder / "draft.kld";
            pause_before_rename_for_testing(std::chrono::milliseconds(300));
            std::thread writer([&] { (void)write_atomic(file, std::string_view("kept")); });
            while (!fs::exists(sibling(file, ".tmp"))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool none_left = stop_writes(std::chrono::steady_clock::now() + std::chrono::seconds(60));
            const bool whole = content(file) == "kept" && !fs::exists(sibling(file, ".tmp"));
            writer.join();
            fs::remove_all(folder);
            std::_Exit(none_left && whole ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StopWrites, AWriteThatDoesNotFinishInTimeIsLeftToTheEnd) {
    EXPECT_EXIT(
        {
            const fs::path folder = fs::temp_directory_path() / ("kelmor-stop-writes-" + std::to_string(::getpid()));
            const fs::path file = folder / "draft.kld";
            pause_before_rename_for_testing(std::chrono::hours(1));
            std::thread([&] { (void)write_atomic(file, std::string_view("never")); }).detach();
            while (!fs::exists(sibling(file, ".tmp"))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool none_left = stop_writes(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            fs::remove_all(folder);
            std::_Exit(none_left ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Sibling, AppendsBytesWithoutSeparator) {
    EXPECT_EQ(sibling("dir/settings.json", ".tmp"), fs::path("dir/settings.json.tmp"));
    EXPECT_EQ(sibling("x", ".invalid-2"), fs::path("x.invalid-2"));
}

TEST(ReadFile, MissingFileIsNotFound) {
    TempDir dir;
    auto r = read_file(dir / "absent");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().not_found());
}

TEST(UnixSeconds, TruncatesAndClampsAtTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds_at(epoch - seconds(5)), 0u);
    EXPECT_EQ(unix_seconds_at(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(unix_seconds_at(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_seconds_at(epoch + seconds(1700000000)), 1700000000u);
    EXPECT_GT(unix_seconds(), 1700000000u);
}

}  // namespace
}  // namespace kelmor::fsutil
