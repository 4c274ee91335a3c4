// store/draft.h — the texts of the two editors, kept sealed across a restart of the
// program and handed out exactly once.
// Guarantees: take removes the file it hands out and never removes one it
// could not hand out: a draft that does not open (the keyring unreachable,
// the key missing or another) is set aside and handed out by a later take
// once it opens, its failure said (set_aside) at every take until then; one
// that is damaged (no sealed data, or no draft inside) is set aside for good;
// a file that could not be read stays in place. Only discard_set_aside, the
// user's choice, removes a set-aside draft; set_draft_aside moves the draft
// file among them, for a take to hand out, without the key.
// Not here: the format (store/vault.h), the file writing (base/fsutil.h).
#pragma once

#include "base/fsutil.h"
#include "base/json.h"
#include "base/result.h"
#include "store/vault.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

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
    // Bytes that are no sealed data at all (another file, one cut short).
    static DraftError not_sealed();

    Kind kind() const { return kind_; }
    // The draft that failed is kept aside and tried again at a later take.
    bool set_aside() const { return set_aside_; }
    DraftError kept_aside() && {
        set_aside_ = true;
        return std::move(*this);
    }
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
    bool set_aside_ = false;
};

// Whether a draft sealed under the key exists beside the path: the draft
// itself or one set aside to be tried again.
bool holds_sealed(const std::filesystem::path& path);

// Which drafts a take hands out.
enum class Taken : uint8_t {
    all,        // the draft file, then those set aside
    set_aside,  // only those set aside: the draft file holds texts the taker has
};

class DraftStore {
public:
    DraftStore(std::filesystem::path path, vault::Vault vault);

    // Two blank texts remove the draft; otherwise both are stored exactly.
    Result<void, DraftError> save(const Draft& draft);
    // One draft per call, each once: the draft file, then every set-aside
    // draft that opens now; nothing when none is left. A draft that fails is
    // passed over for the next, and its failure is the answer once none is
    // left (one of a draft kept aside before any other); a key that cannot be
    // had fails at once, since no draft would open.
    Result<std::optional<Draft>, DraftError> take(Taken which = Taken::all);
    // Moves the draft file, if there is one, among those set aside to be
    // taken later: texts about to be saved must not replace a draft not yet
    // taken. Needs no key.
    Result<void, DraftError> set_draft_aside();
    // Removes the drafts set aside to be tried again: the user gives them up.
    Result<void, DraftError> discard_set_aside();

    // Makes every removal of a draft file fail with this error code (0 restores).
    void fail_removal_for_testing(int error_code) { removal_failure_ = error_code; }

private:
    // Removes the file; a missing one is success. Called under the lock.
    Result<void, DraftError> remove(const std::filesystem::path& file);
    // The draft in the sealed bytes.
    Result<Draft, DraftError> open(std::string_view bytes) const;
    // Keeps the failure to be said once nothing is left to hand out; a
    // set-aside draft's goes before any other.
    void note(DraftError failure);

    std::filesystem::path path_;
    vault::Vault vault_;
    std::mutex lock_;
    int removal_failure_ = 0;
    // Handed out but not removed (device, inode): never handed out again.
    std::set<std::pair<dev_t, ino_t>> handed_;
    std::optional<DraftError> unsaid_;
};

}  // namespace kelmor::draft
