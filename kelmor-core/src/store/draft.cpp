#include "store/draft.h"

#include "base/record.h"
#include "base/report.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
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

namespace {

enum class Aside : uint8_t { retry, given_up };

// "draft.aside-3.kld" for a draft tried again later, "draft.damaged-3.kld"
// for one that opened to something else.
fs::path aside_path(const fs::path& path, Aside why, uint64_t n) {
    const char* tag = why == Aside::retry ? ".aside-" : ".damaged-";
    return path.parent_path() / (path.stem().string() + tag + std::to_string(n) + path.extension().string());
}

// The numbers of the drafts set aside for trying again, lowest first.
std::vector<uint64_t> set_aside_numbers(const fs::path& path) {
    const std::string prefix = path.stem().string() + ".aside-";
    const std::string suffix = path.extension().string();
    std::vector<uint64_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
            continue;
        const auto n =
            text::parse_u64(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (n) out.push_back(*n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Moves the file to the first free name of its kind; never over another file.
void set_aside(const fs::path& path, Aside why) {
    for (uint64_t n = 1;; ++n) {
        const fs::path to = aside_path(path, why, n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            report("set the draft aside as " + to.string());
            return;
        }
        if (errno != EEXIST) {
            report("could not set the unreadable draft aside: " + std::system_category().message(errno));
            return;
        }
    }
}

}  // namespace

bool holds_sealed(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) || !set_aside_numbers(path).empty();
}

Result<Draft, DraftError> DraftStore::open(std::string_view bytes) const {
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes plain, vault_.open(bytes));
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    auto parsed = json::parse_strict(text);
    if (!parsed) return unexpected(DraftError::damaged(parsed.error()));
    auto draft = read_draft(*parsed);
    if (!draft) return unexpected(DraftError::damaged(draft.error()));
    return std::move(*draft);
}

std::optional<Draft> DraftStore::take_set_aside() {
    for (const uint64_t n : set_aside_numbers(path_)) {
        const fs::path file = aside_path(path_, Aside::retry, n);
        auto bytes = fsutil::read_file(file);
        if (!bytes) continue;
        auto draft = open(*bytes);
        if (!draft) {
            // Reported when it was set aside; a draft that opens to no draft never will.
            if (draft.error().kind() == DraftError::Kind::Damaged) {
                std::error_code ec;
                fs::rename(file, aside_path(path_, Aside::given_up, n), ec);
            }
            continue;
        }
        if (::unlink(file.c_str()) != 0)
            report("took a draft set aside, but could not remove it: " + std::system_category().message(errno));
        return std::move(*draft);
    }
    return std::nullopt;
}

Result<std::optional<Draft>, DraftError> DraftStore::take() {
    std::lock_guard guard(lock_);
    auto bytes = fsutil::read_file(path_);
    if (!bytes) {
        if (bytes.error().not_found()) return take_set_aside();
        return unexpected(DraftError::io(path_, bytes.error()));
    }
    // A draft that does not open now may open later (the keyring back, the
    // database with its key open again), and one that opens to no draft is
    // still the user's: neither is removed, and a later save cannot replace it.
    auto draft = open(*bytes);
    if (!draft) {
        set_aside(path_, draft.error().kind() == DraftError::Kind::Damaged ? Aside::given_up : Aside::retry);
        return unexpected(std::move(draft).error());
    }
    if (auto removed = remove(); !removed)
        report("took the draft, but could not remove it: " + removed.error().message());
    return std::optional<Draft>(std::move(*draft));
}

}  // namespace kelmor::draft
