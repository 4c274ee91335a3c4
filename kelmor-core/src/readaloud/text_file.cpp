/*
 * Turns a file on disk into plain text through a fixed series of steps: extension, metadata by
 * path, reading through a descriptor, decoding, conversion. The extension alone picks the
 * conversion, while the bytes alone decide the encoding. Each step can end the work with a
 * TextFileError, and later steps rely on the earlier ones having passed.
 */
#include "readaloud/text_file.h"

#include "base/text.h"
#include "readaloud/plain_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace kelmor::text_file {
namespace {

// Used as the detail of an Io error, so the user reads "the file could not be opened: not a
// regular file".
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

enum class Conversion : uint8_t { Tidy, Markdown, Html };

// By the file name's extension alone: the part after its last "." (a name
// that begins with its only "." has none), lower-cased.
std::optional<Conversion> conversion_for(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const size_t dot = name.rfind('.');
    // ".txt" is refused here. "notes." passes with an empty extension and is refused at the end.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // A file name can hold arbitrary bytes, so the extension is checked before it is lower-cased
    // as UTF-8.
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    const std::string lower = text::to_lower_full(ext);
    if (lower == "txt") return Conversion::Tidy;
    if (lower == "md" || lower == "markdown") return Conversion::Markdown;
    if (lower == "htm" || lower == "html") return Conversion::Html;
    return std::nullopt;
}

// Run on the path's metadata and again on the open descriptor. The kind is tested first because
// the size says little about anything but a regular file. Exactly kMaxFileBytes is still accepted.
Result<void, TextFileError> check_kind_and_size(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return unexpected(TextFileError::io(std::string(kNotRegular)));
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return unexpected(TextFileError::too_large());
    return {};
}

// Owns an open descriptor and closes it on each way out of the scope. It cannot be copied, since
// two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The contents, read from a descriptor checked again after opening: the path
// may have been replaced since its metadata was read. At most one byte past
// the limit is read, so a file that grew is refused without filling memory.
Result<std::string, TextFileError> read_contents(const std::filesystem::path& path) {
    int raw;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one. O_NOCTTY keeps
        // a terminal from becoming the controlling one.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return unexpected(TextFileError::io(os_text(errno)));
    const Fd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(TextFileError::io(os_text(errno)));
    KELMOR_TRY(check_kind_and_size(st));
    // The file is known to be regular now, so the descriptor goes back to ordinary blocking reads.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return unexpected(TextFileError::io(os_text(errno)));

    // The spare byte leaves room for the read that reports the end: a file of 100 bytes gets 101,
    // the first read fills 100 and the next returns 0.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // A full buffer means the file grew after fstat. It doubles, say from 101 to 202, up to
        // one byte past the limit; filling that byte proves the file too large.
        if (got == bytes.size()) {
            if (bytes.size() > kMaxFileBytes) return unexpected(TextFileError::too_large());
            bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxFileBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(TextFileError::io(os_text(errno)));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the unused zero bytes, which read_text_file would otherwise take for a sign that
    // the file is not text.
    bytes.resize(got);
    return bytes;
}

enum class ByteOrder : uint8_t { Little, Big };

// Strict UTF-16: an unpaired surrogate is no text; an odd last byte is ignored.
Result<std::string, TextFileError> utf16(std::string_view bytes, ByteOrder order) {
    const size_t units = bytes.size() / 2;
    const auto unit = [&](size_t i) -> char32_t {
        const auto first = static_cast<uint8_t>(bytes[2 * i]);
        const auto second = static_cast<uint8_t>(bytes[2 * i + 1]);
        return order == ByteOrder::Little ? char32_t(first | (second << 8)) : char32_t((first << 8) | second);
    };
    std::string out;
    // Three bytes per unit is enough: a single unit needs at most three in UTF-8, and a surrogate
    // pair needs four for its two units.
    out.reserve(units * 3);
    for (size_t i = 0; i < units; ++i) {
        char32_t c = unit(i);
        if (c >= 0xDC00 && c <= 0xDFFF) return unexpected(TextFileError::not_text());
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units) return unexpected(TextFileError::not_text());
            const char32_t low = unit(++i);
            if (low < 0xDC00 || low > 0xDFFF) return unexpected(TextFileError::not_text());
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string TextFileError::message() const {
    switch (kind_) {
        case Kind::Unsupported: return "only text, Markdown and HTML files can be read aloud";
        case Kind::TooLarge: return "the file is larger than 4 MB";
        case Kind::NotText: return "the file is not text";
        case Kind::Io: return "the file could not be opened: " + detail_;
    }
    return {};
}

Result<std::string, TextFileError> decode(std::string_view bytes) {
    // The bytes FF and FE do not occur in valid UTF-8, so testing for the marks first cannot
    // misread a UTF-8 file.
    if (bytes.starts_with("\xFF\xFE")) return utf16(bytes.substr(2), ByteOrder::Little);
    if (bytes.starts_with("\xFE\xFF")) return utf16(bytes.substr(2), ByteOrder::Big);
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    // One stray byte makes the whole file windows-1252.
    std::string out;
    // A starting size and not a bound, since some characters, such as the euro sign, take three
    // bytes.
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) text::append_utf8(out, windows_1252(static_cast<uint8_t>(b)));
    return out;
}

Result<std::string, TextFileError> read_text_file(const std::filesystem::path& path) {
    const auto conversion = conversion_for(path);
    if (!conversion) return unexpected(TextFileError::unsupported());

    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted. Checking before the
    // open keeps a device or FIFO at this path from being opened in the ordinary case.
    if (::stat(path.c_str(), &st) != 0) return unexpected(TextFileError::io(os_text(errno)));
    KELMOR_TRY(check_kind_and_size(st));

    KELMOR_ASSIGN_OR_RETURN(const std::string bytes, read_contents(path));
    KELMOR_ASSIGN_OR_RETURN(std::string text, decode(bytes));
    // Tested after decoding because UTF-16 holds zero bytes in ordinary letters. It also stops
    // binary data that the windows-1252 fallback would accept.
    if (text.find('\0') != std::string::npos) return unexpected(TextFileError::not_text());
    // A view into text, which must stay alive and unchanged until the conversion has returned.
    std::string_view body = text;
    while (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());

    switch (*conversion) {
        case Conversion::Tidy: return tidy(body);
        case Conversion::Markdown: return from_markdown(body);
        case Conversion::Html: return from_html(body);
    }
    return tidy(body);
}

}  // namespace kelmor::text_file
