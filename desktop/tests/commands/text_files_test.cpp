// text_pick with a scripted dialog over real files: what each kind of chosen
// file answers, the cancel, and a chosen entry that is no local path.
#include "commands/text_files.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelmor::desktop::commands {
namespace {

using Picked = Result<std::optional<std::filesystem::path>, std::string>;

// A dialog in which the user chose this path.
PickFile choosing(const std::filesystem::path& path) {
    // The path is captured by value, because callers pass a temporary such as dir / name. A Picked
    // has three forms: a path, an empty optional for a cancel, and an error string.
    return [path](const std::string&) -> Picked { return std::optional<std::filesystem::path>(path); };
}

// The string is written by its length, so zero bytes inside it reach the file. The temporary
// stream closes at the end of the statement, and the file is complete before text_pick opens it.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TextPick, TheChosenFileAnswersItsPlainTextByItsKind) {
    testing::TempDir dir;
    // The extension is in capitals and still counts as Markdown. Heading mark, checkbox, emphasis,
    // backticks and link target go, and each list item becomes a paragraph.
    write(dir / "Shopping.MD", "# Shopping\n\n- [x] **Milk** and `eggs`\n- See [the list](https://example.org/list)\n");
    // The script's content is dropped with its tags, and the entities become characters: &eacute;
    // is the two UTF-8 bytes C3 A9.
    write(dir / "page.htm", "<p>Caf&eacute; <b>open</b></p><script>x()</script><p>Tea &amp; cake</p>");
    // The byte order mark and the outer blanks go, a run of spaces and tabs becomes one space, and
    // four line breaks become two.
    write(dir / "plain.txt", "\xEF\xBB\xBF  one \t two\n\n\n\nthree  \n");
    // Exactly the limit is still accepted; the next test writes one byte more and gets
    // textTooLarge.
    write(dir / "limit.txt", std::string(text_file::kMaxFileBytes, 'a'));
    write(dir / "empty.markdown", "");
    const std::pair<const char*, std::string> cases[] = {
        {"Shopping.MD", "Shopping\n\nMilk and eggs\n\nSee the list"},
        {"page.htm", "Caf\xC3\xA9 open\n\nTea & cake"},
        {"plain.txt", "one two\n\nthree"},
        {"limit.txt", std::string(text_file::kMaxFileBytes, 'a')},
        {"empty.markdown", ""},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        const auto text = text_pick(choosing(dir / name), "Open a text");
        ASSERT_OK(text);
        // The outer result says whether picking worked, the inner optional whether a file was
        // chosen. An empty file is therefore a value holding an empty string, unlike a cancel.
        ASSERT_TRUE(*text);
        EXPECT_EQ(**text, want);
    }
}

TEST(TextPick, AFileThatCannotBeReadAloudIsATextFileError) {
    testing::TempDir dir;
    write(dir / "report.pdf", "%PDF-1.7");
    write(dir / "big.txt", std::string(text_file::kMaxFileBytes + 1, 'a'));
    // The length is given because the literal holds a zero byte: 10 bytes in all, where a plain C
    // string would end after the 4 of <p>a.
    write(dir / "nul.html", std::string("<p>a\0b</p>", 10));
    write(dir / "odd.txt", std::string("\xFF\xFE\x00\xD8", 4));  // UTF-16 with an unpaired surrogate
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);      // would wait for a writer
    // A fitting extension is not enough: a folder is refused by its type, as the pipe is.
    std::filesystem::create_directory(dir / "folder.md");
    const struct {
        const char* name;
        const char* code;
        // Compared as an optional: nullopt demands that the error carries no cause at all. For
        // missing.txt, which is never written, the cause is the system's own wording.
        std::optional<std::string> detail;
    } cases[] = {
        {"report.pdf", "notTextFile", std::nullopt},
        {"big.txt", "textTooLarge", std::nullopt},
        {"nul.html", "notText", std::nullopt},
        {"odd.txt", "notText", std::nullopt},
        {"missing.txt", "fileUnreadable", "No such file or directory"},
        {"pipe.txt", "fileUnreadable", "not a regular file"},
        {"folder.md", "fileUnreadable", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = text_pick(choosing(dir / c.name), "Open a text");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), "file");
        EXPECT_EQ(text.error().detail().code, c.code);
        EXPECT_EQ(text.error().cause(), c.detail);
    }
}

TEST(TextPick, ACancelAnswersNothingAndAnEntryThatIsNoLocalPathIsATaskError) {
    std::string asked;
    const auto cancelled = text_pick(
        [&](const std::string& title) -> Picked {
            // Kept to show that the title given to text_pick is the one the dialog receives.
            asked = title;
            return std::nullopt;
        },
        "Open a text");
    ASSERT_OK(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_EQ(asked, "Open a text");

    const auto remote = text_pick(
        [](const std::string&) -> Picked {
            // A failure of the dialog itself becomes an app error with the dialog's words at its
            // end, not one of the file errors above.
            return unexpected(std::string("the chosen file is not a local file: sftp://host/notes.md"));
        },
        "Open a text");
    ASSERT_FALSE(remote);
    EXPECT_EQ(to_reply(remote.error()).str(),
              R"({"kind":"app","message":"a background task failed: the chosen file is not a local file: )"
              R"(sftp://host/notes.md"})");
}

}  // namespace
}  // namespace kelmor::desktop::commands
