// store/history.h — the dictated texts kept for the History view, newest first, in
// one sealed file.
// Guarantees: a damaged or unreadable history is reported, never overwritten
// (only clear removes it); a read never writes; every change is one atomic
// rewrite under the store lock, so concurrent changes are never lost.
// Not here: whether the history is switched on (the shell decides), the
// format (store/vault.h).
#pragma once

#include "base/fsutil.h"
#include "base/json.h"
#include "base/result.h"
#include "store/settings.h"
#include "store/vault.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelmor::history {

// Texts shorter than this, in code points after trimming, are not kept.
inline constexpr size_t kMinCodePoints = 5;

struct HistoryEntry {
    uint64_t id = 0;
    std::string text;
    uint64_t created_at = 0;
    bool operator==(const HistoryEntry&) const = default;
};

// {"id", "text", "createdAt"}.
json::OrderedJson to_json(const HistoryEntry& entry);

struct Added {
    HistoryEntry entry;
};
struct TooShort {};
struct SameAsLast {};
using AddOutcome = std::variant<Added, TooShort, SameAsLast>;

class HistoryError {
public:
    enum class Kind : uint8_t { Io, Vault, Damaged };

    static HistoryError io(const std::filesystem::path& path, fsutil::IoError error);
    HistoryError(vault::VaultError error);  // NOLINT: wraps
    static HistoryError damaged(const json::JsonError& error);

    Kind kind() const { return kind_; }
    const std::optional<vault::VaultError>& vault() const { return vault_; }
    const std::string& message() const { return text_; }
    // The inner text without the path: the system's I/O error (Io), the fault found (Damaged); empty otherwise.
    const std::string& detail() const { return detail_; }

private:
    HistoryError(Kind kind, std::string text, std::string detail = {})
        : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}
    Kind kind_;
    std::optional<vault::VaultError> vault_;
    std::string text_;
    std::string detail_;
};

// The opened file's text: {"entries": [entry…]}, newest first; anything
// else is Damaged.
Result<std::vector<HistoryEntry>, HistoryError> read_content(std::string_view plain);
// The text written for the entries, which read_content reads back.
std::string content_of(const std::vector<HistoryEntry>& entries);

class HistoryStore {
public:
    HistoryStore(std::filesystem::path path, vault::Vault vault);

    // Trims the text; too short texts are refused before any file is touched.
    Result<AddOutcome, HistoryError> add(std::string_view text, settings::HistoryLimit limit, uint64_t now);
    // Newest first, cut to the limit; the file keeps what lies beyond it.
    Result<std::vector<HistoryEntry>, HistoryError> list(settings::HistoryLimit limit);
    // Removing an id that is not there succeeds and writes nothing.
    Result<void, HistoryError> remove(uint64_t id);
    // Removes the file; the data key stays.
    Result<void, HistoryError> clear();

private:
    // A missing file is an empty history. Both run under the lock.
    Result<std::vector<HistoryEntry>, HistoryError> read() const;
    Result<void, HistoryError> write(const std::vector<HistoryEntry>& entries) const;

    std::filesystem::path path_;
    vault::Vault vault_;
    std::mutex lock_;
};

}  // namespace kelmor::history
