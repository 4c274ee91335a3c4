// store/draft.h — the texts of the two editors, kept sealed across a restart of the
// program and handed out exactly once.
// Guarantees: take removes the file it hands out and never removes one it
// could not hand out: a draft that does not open (the keyring unreachable,
// the key missing or another) is set aside, reported once, and handed out by
// a later take once it opens; one that opens to something that is no draft
// is set aside for good; a file that could not be read stays in place.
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

// Whether a draft sealed under the key exists beside the path: the draft
// itself or one set aside to be tried again.
bool holds_sealed(const std::filesystem::path& path);

class DraftStore {
public:
    DraftStore(std::filesystem::path path, vault::Vault vault);

    // Two blank texts remove the draft; otherwise both are stored exactly.
    Result<void, DraftError> save(const Draft& draft);
    // The draft, once; nothing when there is none. Without a draft file, the
    // first set-aside draft that opens now, if any.
    Result<std::optional<Draft>, DraftError> take();

    // Makes every removal of the file fail with this error code (0 restores).
    void fail_removal_for_testing(int error_code) { removal_failure_ = error_code; }

private:
    // Removes the file; a missing one is success. Called under the lock.
    Result<void, DraftError> remove();
    // The draft in the sealed bytes.
    Result<Draft, DraftError> open(std::string_view bytes) const;
    // The first set-aside draft that opens now, taken out of its file.
    std::optional<Draft> take_set_aside();

    std::filesystem::path path_;
    vault::Vault vault_;
    std::mutex lock_;
    int removal_failure_ = 0;
};

}  // namespace kelmor::draft
