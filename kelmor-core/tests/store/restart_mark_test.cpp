/*
 * Exercises a small file that carries a window state, a time in seconds and a version over a
 * restart. mark writes it, take reads and removes it and yields the state only if time and version
 * fit, and clear deletes it. The current time and version are passed in as arguments, so no result
 * depends on the real clock.
 */
#include "store/restart_mark.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <kelmor/version.h>

#include <gtest/gtest.h>

#include <fstream>

#include <pthread.h>

namespace kelmor::restart_mark {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::TempDir;

void write_raw(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

TEST(RestartMark, MarkWritesOneLineAndReplacesTheOldOne) {
    TempDir dir;
    // The test does not create "data" itself, so the first mark also covers a parent directory
    // that is missing.
    const fs::path path = dir / "data/restart-mark";
    ASSERT_OK(mark(path, Window::shown, 1000, "1.0.1"));
    EXPECT_EQ(fsutil::read_file(path).value(), "shown 1000 1.0.1");
    ASSERT_OK(mark(path, Window::hidden, 1001, kVersion));
    EXPECT_EQ(fsutil::read_file(path).value(), std::string("hidden 1001 ") + kVersion);
    EXPECT_EQ(take(path, 1001, kVersion), Window::hidden);
}

TEST(RestartMark, MarkGoesThroughTheTemporaryFile) {
    TempDir dir;
    const fs::path path = dir / "restart-mark";
    ASSERT_OK(mark(path, Window::shown, 1000, "1.0.1"));
    fs::create_directory(fsutil::sibling(path, ".tmp"));  // nothing can be written there
    auto r = mark(path, Window::hidden, 1001, "1.0.1");
    ASSERT_FALSE(r);
    // Opening a directory for writing fails with EISDIR, which shows that the write went to the
    // ".tmp" sibling and not to the mark.
    EXPECT_EQ(r.error().code(), EISDIR);
    EXPECT_EQ(fsutil::read_file(path).value(), "shown 1000 1.0.1");
}

TEST(RestartMark, TakeHonoursOnlyAFreshMarkForThisVersionAndAlwaysRemovesIt) {
    struct Case {
        std::string content;
        uint64_t now;
        std::optional<Window> want;
    };
    // Age is now minus the written time: 1600 - 1000 = 600 passes, 601 does not. A time ahead of
    // now counts as fresh; a bare unsigned 10 - 1000 would wrap to a huge age and reject it. The
    // largest uint64_t still parses, one more does not. Whitespace around and between the fields
    // is skipped, a no-break space included, and a single plus sign is accepted, but a fourth
    // field or an invalid UTF-8 byte voids the mark.
    const Case cases[] = {
        {"shown 1000 1.0.1", 1000, Window::shown},
        {"hidden 1000 1.0.1", 1000, Window::hidden},
        {"shown 1000 1.0.1", 1600, Window::shown},  // 600 s old: still good
        {"shown 1000 1.0.1", 1601, std::nullopt},   // stale
        {"hidden 1000 1.0.1", 10, Window::hidden},  // the clock went back
        {"shown 18446744073709551615 1.0.1", 0, Window::shown},
        {"shown 1000 1.0.0", 1000, std::nullopt},  // another version
        {"shown 1000 1.0.1-rc", 1000, std::nullopt},
        {"shown 1000 1.0.1 extra", 1000, std::nullopt},
        {"shown 1000", 1000, std::nullopt},
        {"", 1000, std::nullopt},
        {"Shown 1000 1.0.1", 1000, std::nullopt},
        {"visible 1000 1.0.1", 1000, std::nullopt},
        {"  shown \t 1000   1.0.1\n", 1000, Window::shown},
        {"shown 1000 1.0.1\u00a0\r\n", 1000, Window::shown},
        {"shown +600 1.0.1", 1000, Window::shown},
        {"shown ++600 1.0.1", 1000, std::nullopt},
        {"shown -5 1.0.1", 1000, std::nullopt},
        {"shown 1e3 1.0.1", 1000, std::nullopt},
        {"shown 18446744073709551616 1.0.1", 1000, std::nullopt},
        {"shown 1000 1.0.1\xff", 1000, std::nullopt},
        {"\xffshown 1000 1.0.1", 1000, std::nullopt},
    };
    TempDir dir;
    const fs::path path = dir / "restart-mark";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_raw(path, c.content);
        ::testing::internal::CaptureStderr();
        const auto got = take(path, c.now, "1.0.1");
        // An unusable mark is dropped silently; stderr is kept for a removal that fails.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(got, c.want);
        // Holds for rejected marks as well, so one that was refused cannot be picked up by a later
        // start.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(RestartMark, NoMarkMeansNothingAndNoLine) {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(take(dir / "restart-mark", 1000, "1.0.1"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A file that reads but cannot be removed: this thread's name under /proc.
TEST(RestartMark, AFailedRemovalIsReportedAndTheMarkStillCounts) {
    // Linux limits a thread name to 16 bytes with its terminating zero, so this buffer holds any
    // name, and the 13 characters of the mark set below fit.
    char before[16] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof before), 0);
    ASSERT_EQ(pthread_setname_np(pthread_self(), "hidden 50 9.9"), 0);
    ::testing::internal::CaptureStderr();
    // thread-self means whichever thread does the reading, so this relies on take working in the
    // calling thread. The age is 60 - 50 = 10 seconds, well within the limit.
    const auto got = take("/proc/thread-self/comm", 60, "9.9");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Put back because later tests run on this same thread.
    pthread_setname_np(pthread_self(), before);
    EXPECT_EQ(got, Window::hidden);
    EXPECT_EQ(err.rfind("kelmor: could not remove the restart mark: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(RestartMark, Clear) {
    TempDir dir;
    // Nothing to remove counts as success.
    EXPECT_OK(clear(dir / "restart-mark"));
    write_raw(dir / "restart-mark", "shown 1 1.0.1");
    EXPECT_OK(clear(dir / "restart-mark"));
    EXPECT_FALSE(fs::exists(dir / "restart-mark"));
    // A directory with something in it cannot be removed like a file, which gives clear a failure
    // to report.
    fs::create_directories(dir / "busy/inside");
    EXPECT_FALSE(clear(dir / "busy"));
}

}  // namespace
}  // namespace kelmor::restart_mark
