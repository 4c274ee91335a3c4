// readaloud/text_file.h — a text, Markdown or HTML file read as plain text for
// reading aloud: its extension and size checked, its bytes decoded (UTF-8,
// UTF-16 with a byte-order mark, else windows-1252) and converted.
// Guarantees: nothing is opened before the extension is accepted; only a
// regular file is read, opened without blocking, and never more than one byte
// past the limit (a FIFO, a device or a growing file cannot hang us or fill
// memory); nothing partial is returned with an error.
// Not here: the conversions themselves (plain_text.h), the file dialog.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelmor::text_file {

// The error of reading a text file; message() is the user text.
class TextFileError {
public:
    enum class Kind : uint8_t { Unsupported, TooLarge, NotText, Io };

    static TextFileError unsupported() { return TextFileError(Kind::Unsupported, {}); }
    static TextFileError too_large() { return TextFileError(Kind::TooLarge, {}); }
    static TextFileError not_text() { return TextFileError(Kind::NotText, {}); }
    // detail: the operating system's description of the failure.
    static TextFileError io(std::string detail) { return TextFileError(Kind::Io, std::move(detail)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

    bool operator==(const TextFileError&) const = default;

private:
    TextFileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The most bytes a file may have (4 MiB, although the message says "4 MB").
inline constexpr uint64_t kMaxFileBytes = 4 * 1024 * 1024;

// The file's text: plain text tidied, Markdown and HTML turned into plain
// text by the lower-cased extension ("txt", "md", "markdown", "htm", "html").
// Blocks on file input: call it on a blocking worker.
Result<std::string, TextFileError> read_text_file(const std::filesystem::path& path);

// A file's bytes as UTF-8 text: UTF-16 after an FF FE or FE FF mark (strict;
// an odd last byte is ignored), UTF-8 when all of it is valid, otherwise
// every byte as windows-1252. Only UTF-16 can fail (NotText).
Result<std::string, TextFileError> decode(std::string_view bytes);

}  // namespace kelmor::text_file
