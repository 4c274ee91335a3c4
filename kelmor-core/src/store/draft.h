// store/draft.h — the texts of the two editors, kept sealed across a restart of the
// program and handed out exactly once.
// Guarantees: take removes the file it hands out; a draft that failed only
// because the credential store could not be reached, or the file could not be
// read, is kept for the next attempt; one that can never be read again is
// removed after it was reported once.
// Not here: the format (store/vault.h), the file writing (base/fsutil.h).
#pragma once

#include "base/fsutil.h"
#include "base/json.h"
#include "base/result.h"
#include "store/vault.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kelmor::draft {

struct Draft {
    std::string dictation;
    std::string speech;
    bool operator==(const Draft&) const = default;
};

// {"dictation", "speech"}.
json::OrderedJson to_json(const Draft& draft);
// Both texts are empty after trimming white space: nothing worth keeping.
bool blank(const Draft& draft);
// The object (both members required, a listed member given twice refused,
// others ignored) or the array of the two strings in member order, at the
// pointer of the parsed document.
Result<Draft, json::JsonError> read_draft(const json::Parsed& doc, std::string_view pointer = "");

class DraftError {
public:
    enum class Kind : uint8_t { Io, Vault, Damaged };

    static DraftError io(const std::filesystem::path& path, fsutil::IoError error);
    DraftError(vault::VaultError error);  // NOLINT: wraps
    static DraftError damaged(const json::JsonError& error);

    Kind kind() const { return kind_; }
    const std::optional<vault::VaultError>& vault() const { return vault_; }
    const std::string& message() const { return text_; }
    // The inner text without the path: the system's I/O error (Io), the fault found (Damaged); empty otherwise.
    const std::string& detail() const { return detail_; }

private:
    DraftError(Kind kind, std::string text, std::string detail = {})
        : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}
    Kind kind_;
    std::optional<vault::VaultError> vault_;
    std::string text_;
    std::string detail_;
};

class DraftStore {
public:
    DraftStore(std::filesystem::path path, vault::Vault vault);

    // Two blank texts remove the draft; otherwise both are stored exactly.
    Result<void, DraftError> save(const Draft& draft);
    // The draft, once; nothing when there is none.
    Result<std::optional<Draft>, DraftError> take();

    // Makes every removal of the file fail with this error code (0 restores).
    void fail_removal_for_testing(int error_code) { removal_failure_ = error_code; }

private:
    // Removes the file; a missing one is success. Called under the lock.
    Result<void, DraftError> remove();

    std::filesystem::path path_;
    vault::Vault vault_;
    std::mutex lock_;
    int removal_failure_ = 0;
};

}  // namespace kelmor::draft
