// base/fsutil.h — the one way any file is written (write_atomic), reading a whole
// file, and the program's one clock reading (unix_seconds).
// Guarantees: a reader of a path written by write_atomic sees the old content
// or the complete new content, and the new content is on disk before success.
// A process that ends can let the writes under way finish and begin no more
// (stop_writes).
// Not here: serialising writers of the same path (each store holds its lock).
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kelmor::fsutil {

// An operating-system I/O error; its text is the system's description.
class IoError {
public:
    explicit IoError(int code) : code_(code) {}
    explicit IoError(std::error_code ec) : code_(ec.value()) {}
    int code() const { return code_; }
    bool not_found() const { return code_ == ENOENT; }
    std::string message() const;
    bool operator==(const IoError&) const = default;

private:
    int code_;
};

// The path's bytes followed by the suffix's bytes, no separator added.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// Writes bytes as the whole new content of path through "<path>.tmp". A
// failed write or flush removes "<path>.tmp"; after a failed rename it stays,
// complete, until the next write of the path.
Result<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; a missing file is the error with not_found().
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Whole seconds since 1970-01-01 UTC, truncated; 0 before 1970.
uint64_t unix_seconds();
uint64_t unix_seconds_at(std::chrono::system_clock::time_point t);

// For a process about to end: from now on a write_atomic that has not begun
// waits for ever, while those under way go on. Waits until none is under way,
// at most until the time; whether none is.
bool stop_writes(std::chrono::steady_clock::time_point until);

// Makes the folder flush after the rename fail with this error code
// (0 restores normal behaviour).
void fail_folder_flush_for_testing(int error_code);
// Makes every write wait this long with its temporary file complete, before
// the rename (0 restores normal behaviour): a slow disk.
void pause_before_rename_for_testing(std::chrono::milliseconds pause);

}  // namespace kelmor::fsutil
