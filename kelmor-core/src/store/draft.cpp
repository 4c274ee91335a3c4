#include "store/draft.h"

#include "base/record.h"
#include "base/report.h"
#include "base/text.h"

#include <cerrno>

#include <unistd.h>

namespace kelmor::draft {

namespace fs = std::filesystem;

json::OrderedJson to_json(const Draft& draft) {
    json::OrderedJson j = json::OrderedJson::object();
    j["dictation"] = draft.dictation;
    j["speech"] = draft.speech;
    return j;
}

bool blank(const Draft& draft) { return text::trim(draft.dictation).empty() && text::trim(draft.speech).empty(); }

Result<Draft, json::JsonError> read_draft(const json::Parsed& doc, std::string_view pointer) {
    KELMOR_ASSIGN_OR_RETURN(
        const record::Record r,
        record::Record::open(doc, pointer, "struct Draft", {"dictation", "speech"}, record::ArrayForm::accepted));
    Draft d;
    KELMOR_ASSIGN_OR_RETURN(d.dictation, r.string("dictation"));
    KELMOR_ASSIGN_OR_RETURN(d.speech, r.string("speech"));
    return d;
}

DraftError DraftError::io(const fs::path& path, fsutil::IoError error) {
    return DraftError(Kind::Io, "could not read or write the draft at " + path.string() + ": " + error.message(),
                      error.message());
}

DraftError::DraftError(vault::VaultError error) : kind_(Kind::Vault), text_(error.message()) {
    vault_ = std::move(error);
}

DraftError DraftError::damaged(const json::JsonError& error) {
    return DraftError(Kind::Damaged, "the draft file is damaged: " + error.message(), error.message());
}

DraftStore::DraftStore(fs::path path, vault::Vault vault) : path_(std::move(path)), vault_(std::move(vault)) {}

Result<void, DraftError> DraftStore::remove() {
    if (removal_failure_ != 0) return unexpected(DraftError::io(path_, fsutil::IoError(removal_failure_)));
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return unexpected(DraftError::io(path_, fsutil::IoError(errno)));
    return {};
}

Result<void, DraftError> DraftStore::save(const Draft& draft) {
    std::lock_guard guard(lock_);
    if (blank(draft)) return remove();
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes sealed, vault_.seal(json::dump_compact(to_json(draft))));
    if (auto w = fsutil::write_atomic(path_, std::span<const uint8_t>(sealed.data(), sealed.size())); !w)
        return unexpected(DraftError::io(path_, w.error()));
    return {};
}

Result<std::optional<Draft>, DraftError> DraftStore::take() {
    std::lock_guard guard(lock_);
    auto bytes = fsutil::read_file(path_);
    if (!bytes) {
        if (bytes.error().not_found()) return std::nullopt;
        return unexpected(DraftError::io(path_, bytes.error()));
    }

    // What cannot be read now can never be read again, except when only the
    // credential store failed: that draft stays for the next attempt.
    auto discard = [&](DraftError why) -> Result<std::optional<Draft>, DraftError> {
        if (auto removed = remove(); !removed)
            report("could not remove the unreadable draft: " + removed.error().message());
        return unexpected(std::move(why));
    };

    auto plain = vault_.open(*bytes);
    if (!plain) {
        if (plain.error().kind() == vault::VaultError::Kind::Secret) return unexpected(DraftError(plain.error()));
        return discard(DraftError(plain.error()));
    }
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto parsed = json::parse_strict(text);
    if (!parsed) return discard(DraftError::damaged(parsed.error()));
    auto draft = read_draft(*parsed);
    if (!draft) return discard(DraftError::damaged(draft.error()));

    if (auto removed = remove(); !removed)
        report("took the draft, but could not remove it: " + removed.error().message());
    return std::optional<Draft>(std::move(*draft));
}

}  // namespace kelmor::draft
