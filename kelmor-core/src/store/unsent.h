// store/unsent.h — the kept recordings: one sealed WAV file per recording in one
// folder, named "<createdAt>-<ms>-<n>.kla" so listing needs no decryption.
// Guarantees: an id reaches the file system only after it parsed as three
// numbers, so no id can name a path outside the folder; two recordings kept
// at once never share a name; a failed add leaves nothing behind, and the
// temporary files of adds cut short in an earlier run are removed once, at
// the store's first use.
// Not here: sending them again (the dictation service), the format (store/vault.h).
#pragma once

#include "base/fsutil.h"
#include "base/json.h"
#include "base/result.h"
#include "store/vault.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::unsent {

inline constexpr std::string_view kExtension = "kla";

// One kept recording as the page sees it.
struct UnsentRecording {
    std::string id;
    uint64_t created_at = 0;
    double seconds = 0;  // a whole number of milliseconds / 1000
    bool operator==(const UnsentRecording&) const = default;
};

// {"id", "createdAt", "seconds"}.
json::OrderedJson to_json(const UnsentRecording& recording);

struct ParsedId {
    uint64_t created_at;
    uint64_t ms;
    uint64_t n;
    bool operator==(const ParsedId&) const = default;
};

// Exactly three unsigned 64-bit decimal numbers joined by "-", each with at
// most one leading "+"; anything else is nothing.
std::optional<ParsedId> parse_id(std::string_view text);

// A length in seconds as whole milliseconds: negative and NaN give 0, halves
// round away from zero, and anything too large saturates.
uint64_t length_ms(double seconds);

class UnsentError {
public:
    enum class Kind : uint8_t { Io, Vault, NotFound };

    static UnsentError io(const std::filesystem::path& folder, fsutil::IoError error);
    UnsentError(vault::VaultError error);  // NOLINT: wraps
    static UnsentError not_found(std::string_view id);

    Kind kind() const { return kind_; }
    const std::optional<vault::VaultError>& vault() const { return vault_; }
    const std::string& message() const { return text_; }
    // The inner text without the path: the system's I/O error (Io); empty otherwise.
    const std::string& detail() const { return detail_; }

private:
    UnsentError(Kind kind, std::string text, std::string detail = {})
        : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}
    Kind kind_;
    std::optional<vault::VaultError> vault_;
    std::string text_;
    std::string detail_;
};

// Whether the folder holds a kept recording (a file named as one).
bool holds_recordings(const std::filesystem::path& folder);

class UnsentStore {
public:
    // The folder is created by the first add.
    UnsentStore(std::filesystem::path folder, vault::Vault vault);

    Result<UnsentRecording, UnsentError> add(std::span<const uint8_t> wav, uint64_t created_at, double seconds);
    // Oldest first; foreign files are left out without being opened.
    Result<std::vector<UnsentRecording>, UnsentError> list() const;
    Result<vault::Bytes, UnsentError> read(std::string_view id) const;
    // Removing an id that is not kept is NotFound.
    Result<void, UnsentError> remove(std::string_view id) const;
    // The recording's file, when the id is well-formed and names a regular file.
    Result<std::filesystem::path, UnsentError> existing(std::string_view id) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    // Removes "<id>.kla.tmp" files left by adds of an earlier run that were
    // cut short; the first call does it, before any add of this store runs.
    void sweep_leftovers() const;

    std::filesystem::path folder_;
    vault::Vault vault_;
    std::mutex add_lock_;
    mutable std::once_flag swept_;
};

}  // namespace kelmor::unsent
