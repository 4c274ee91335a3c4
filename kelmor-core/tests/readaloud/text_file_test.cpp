#include "readaloud/text_file.h"

#include "base/text.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// open and fstat are interposed for this test binary, so that a test can
// change the file between the checks of read_text_file, as another process
// could. The actions run once, only on a thread that set them.
namespace {

thread_local std::function<void()>* g_before_open = nullptr;
thread_local std::function<void()>* g_after_fstat = nullptr;

template <typename F>
F* real(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

void run_once(std::function<void()>*& action) {
    if (auto* a = std::exchange(action, nullptr)) (*a)();
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static auto* const next = real<int(const char*, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    run_once(g_before_open);
    return next(path, flags, mode);
}

extern "C" int fstat(int fd, struct stat* st) noexcept {
    static auto* const next = real<int(int, struct stat*) noexcept>("fstat");
    const int rc = next(fd, st);
    run_once(g_after_fstat);
    return rc;
}

namespace kelmor::text_file {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::TempDir;
using namespace std::string_view_literals;

constexpr std::string_view kUnsupported = "only text, Markdown and HTML files can be read aloud";
constexpr std::string_view kNotText = "the file is not text";
constexpr std::string_view kNotRegular = "the file could not be opened: not a regular file";

fs::path write(const TempDir& dir, const std::string& name, std::string_view bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string outcome(const Result<std::string, TextFileError>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(ReadTextFile, ExtensionDecidesBeforeTheFileIsTouched) {
    TempDir dir;
    // clang-format off
    const std::pair<std::string, bool> names[] = {
        {"a.txt", true},       {"a.TXT", true},      {"a.Md", true},     {"a.MarkDown", true},
        {"a.HtM", true},       {"a.html", true},     {"..txt", true},    {"a", false},
        {"a.", false},         {".txt", false},      {"a.rtf", false},   {"a.txt.bak", false},
        {"a.t\xFFxt", false},  {"a.text", false},    {"a.htmlx", false}, {"a.tx", false},
    };
    // clang-format on
    for (const auto& [name, accepted] : names) {
        SCOPED_TRACE(text::debug_quote(name));
        // The file does not exist: an accepted name fails on opening, a
        // refused one before anything is looked at.
        const auto r = read_text_file(dir / name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), accepted ? TextFileError::Kind::Io : TextFileError::Kind::Unsupported);
        if (!accepted) {
            EXPECT_EQ(r.error().message(), kUnsupported);
        }
    }
    EXPECT_EQ(outcome(read_text_file(write(dir, "Upper.TXT", "hello"))), "hello");
    EXPECT_EQ(read_text_file(dir / "missing.txt").error().message(),
              "the file could not be opened: No such file or directory");
}

TEST(ReadTextFile, SizeLimitFromMetadata) {
    TempDir dir;
    const std::string exact(kMaxFileBytes, 'a');
    EXPECT_EQ(outcome(read_text_file(write(dir, "exact.txt", exact))), exact);
    EXPECT_ERROR_TEXT(read_text_file(write(dir, "over.txt", exact + "a")), "the file is larger than 4 MB");
    // Unreadable but too large: refused from the metadata, never opened.
    const fs::path locked = write(dir, "locked.md", exact + "a");
    fs::permissions(locked, fs::perms::none);
    EXPECT_ERROR_TEXT(read_text_file(locked), "the file is larger than 4 MB");
    EXPECT_EQ(outcome(read_text_file(write(dir, "empty.txt", ""))), "");
}

TEST(ReadTextFile, OnlyRegularFilesAreOpened) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.txt");
    fs::create_directory(dir / "folder.html");
    for (const char* name : {"fifo.txt", "zero.txt", "folder.html"}) {
        SCOPED_TRACE(name);
        EXPECT_ERROR_TEXT(read_text_file(dir / name), kNotRegular);
    }
    // A link to a regular file is followed; the link's own name decides.
    fs::create_symlink(write(dir, "target.dat", "# Head"), dir / "link.md");
    EXPECT_EQ(outcome(read_text_file(dir / "link.md")), "Head");
}

TEST(ReadTextFile, TheOpenedFileIsCheckedAgain) {
    TempDir dir;
    const fs::path path = write(dir, "swapped.txt", "small");
    // Replaced by a FIFO after its metadata was read: opening must not wait
    // for a writer, and the descriptor is refused.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::function<void()> to_fifo = [&] { fs::rename(dir / "fifo", path); };
    g_before_open = &to_fifo;
    EXPECT_ERROR_TEXT(read_text_file(path), kNotRegular);

    // Replaced by a file above the limit.
    fs::remove(path);
    write(dir, "swapped.txt", "small");
    const fs::path big = write(dir, "big", std::string(kMaxFileBytes + 1, 'b'));
    std::function<void()> to_big = [&] { fs::rename(big, path); };
    g_before_open = &to_big;
    EXPECT_ERROR_TEXT(read_text_file(path), "the file is larger than 4 MB");

    // Growing while it is read: no more than one byte past the limit is
    // taken in, and the file is refused.
    write(dir, "swapped.txt", "small");
    std::function<void()> grow = [&] {
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(kMaxFileBytes, 'g');
    };
    g_after_fstat = &grow;
    EXPECT_ERROR_TEXT(read_text_file(path), "the file is larger than 4 MB");
    g_before_open = g_after_fstat = nullptr;
}

TEST(ReadTextFile, DecodingAndNul) {
    TempDir dir;
    // clang-format off
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\xFF\xFEh\0i\0x"sv, "hi"},                     // odd last byte dropped
        {"\xFE\xFF\0h\0i"sv, "hi"},
        {"\xFF\xFE\x3D\xD8\x00\xDE"sv, "\U0001F600"},    // surrogate pair
        {"\xFF\xFE"sv, ""},
        {"\xFF\xFE\x41"sv, ""},
        {"\xFF\xFE\x00\xD8\x61\x00"sv, "error: the file is not text"},  // high surrogate, then "a"
        {"\xFF\xFE\x00\xDC"sv, "error: the file is not text"},          // lone low surrogate
        {"\xFE\xFF\xD8\x00"sv, "error: the file is not text"},          // high surrogate at the end
        {"a\0b"sv, "error: the file is not text"},
        {"\xFF\xFE\x61\x00\x00\x00"sv, "error: the file is not text"},
        {"\x80\0"sv, "error: the file is not text"},
        {"caf\xE9 \x80 \x81"sv, "caf\u00E9 \u20AC \u0081"},  // one stray byte: all windows-1252
        {"caf\u00E9 \u20AC"sv, "caf\u00E9 \u20AC"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFhello"sv, "hello"},
        {"\xFF\xFE\xFF\xFEh\0"sv, "h"},  // a second mark is text, then removed
    };
    // clang-format on
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(text::debug_quote(bytes));
        EXPECT_EQ(outcome(read_text_file(write(dir, "f.txt", bytes))), want);
    }
}

TEST(ReadTextFile, ConversionByKind) {
    TempDir dir;
    const std::string body = "\xEF\xBB\xBF# Head\n\n\n<p>a  &amp;\tb</p>\n  \n";
    EXPECT_EQ(outcome(read_text_file(write(dir, "x.txt", body))), "# Head\n\n<p>a &amp; b</p>");
    EXPECT_EQ(outcome(read_text_file(write(dir, "x.markdown", body))), "Head\n\n<p>a &amp; b</p>");
    EXPECT_EQ(outcome(read_text_file(write(dir, "x.htm", body))), "# Head\n\na & b");
    EXPECT_EQ(outcome(read_text_file(write(dir, "blank.txt", " \t\r\n\n \n"))), "");
}

TEST(DecodeText, KeepsValidUtf8AndNeverFailsOutsideUtf16) {
    EXPECT_EQ(decode("plain \u00E9\0"sv).value(), "plain \u00E9\0"sv);
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    const auto all = decode(every);
    ASSERT_OK(all);
    EXPECT_TRUE(text::is_valid_utf8(*all));
    EXPECT_EQ(text::count_code_points(*all), 256u);
}

}  // namespace
}  // namespace kelmor::text_file
