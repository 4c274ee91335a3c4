/*
 * Keeps a draft of two texts in one file, as compact JSON sealed by the vault, and hands it back
 * through take(), which removes the file it took. A file that does not open is renamed beside the
 * original: later calls try the ".aside-" names again, but not the ".damaged-" ones. save, take,
 * set_draft_aside and discard_set_aside hold lock_ from start to end; remove and note take no lock
 * themselves and are called under it. Failures met on the way wait in unsaid_ until a take() has
 * no draft to return.
 */
#include "store/draft.h"

#include "base/record.h"
#include "base/report.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmor::draft {

namespace fs = std::filesystem;

json::OrderedJson to_json(const Draft& draft) {
    json::OrderedJson j = json::OrderedJson::object();
    j["dictation"] = draft.dictation;
    j["speech"] = draft.speech;
    return j;
}

// White space counts as nothing, but one text with content is enough to make the draft worth
// saving.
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

// The message is read in the initializer list, before the body moves the error into vault_.
DraftError::DraftError(vault::VaultError error) : kind_(Kind::Vault), text_(error.message()) {
    vault_ = std::move(error);
}

DraftError DraftError::damaged(const json::JsonError& error) {
    return DraftError(Kind::Damaged, "the draft file is damaged: " + error.message(), error.message());
}

DraftError DraftError::not_sealed() {
    return DraftError(Kind::Damaged, "the draft file is damaged: it holds no sealed data", "it holds no sealed data");
}

DraftStore::DraftStore(fs::path path, vault::Vault vault) : path_(std::move(path)), vault_(std::move(vault)) {}

// A file that is already gone counts as removed, so saving a blank draft where none exists
// succeeds. A non-zero removal_failure_ makes each removal fail with that error number and leaves
// the file alone.
Result<void, DraftError> DraftStore::remove(const fs::path& file) {
    if (removal_failure_ != 0) return unexpected(DraftError::io(file, fsutil::IoError(removal_failure_)));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(DraftError::io(file, fsutil::IoError(errno)));
    return {};
}

Result<void, DraftError> DraftStore::save(const Draft& draft) {
    std::lock_guard guard(lock_);
    // A blank draft leaves no file behind instead of a sealed empty one; drafts set aside earlier
    // are not touched.
    if (blank(draft)) return remove(path_);
    // Sealing comes before any writing, so when it fails the draft already on disk stays as it
    // was.
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes sealed, vault_.seal(json::dump_compact(to_json(draft))));
    if (auto w = fsutil::write_atomic(path_, std::span<const uint8_t>(sealed.data(), sealed.size())); !w)
        return unexpected(DraftError::io(path_, w.error()));
    return {};
}

namespace {

// Decides whether a file is found again: set_aside_numbers looks for the retry names and does not
// see those given up.
enum class Aside : uint8_t { retry, given_up };

// "draft.aside-3.kld" for a draft tried again later, "draft.damaged-3.kld"
// for a damaged one.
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
    // The error_code forms do not throw for a directory that is missing or cannot be read; the
    // listing ends with the names found so far.
    for (fs::directory_iterator it(path.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test demands at least one character between prefix and suffix and keeps the
        // subtraction below from wrapping round. For "draft.kld" the prefix has 12 characters and
        // the suffix 4, so "draft.aside-3.kld" with its 17 leaves "3".
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
            continue;
        const auto n =
            text::parse_u64(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (n) out.push_back(*n);
    }
    // Directory order is unspecified, and sorting numbers instead of names puts 9 before 10.
    std::sort(out.begin(), out.end());
    return out;
}

// Moves the file to the first free name of its kind of the draft at path;
// never over another file. 0 once it moved, the system's error otherwise.
int set_aside(const fs::path& file, const fs::path& path, Aside why) {
    // Numbers freed by a removal are used again, so the lowest number is not necessarily the
    // oldest draft.
    for (uint64_t n = 1;; ++n) {
        const fs::path to = aside_path(path, why, n);
        // RENAME_NOREPLACE makes the test for a free name and the move one step, so a file created
        // in between cannot be overwritten. A taken name gives EEXIST and leads to the next
        // number.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            report("set the draft aside as " + to.string());
            return 0;
        }
        if (errno != EEXIST) {
            // Saved at once, because the calls that build and report the message may change errno.
            const int error = errno;
            report("could not set the draft aside: " + std::system_category().message(error));
            return error;
        }
    }
}

// A failure of the key itself, not of one file: no draft opens now.
bool key_failure(const DraftError& error) {
    // Undecryptable concerns the one file, so it does not count. The vault() access relies on the
    // Vault kind being made from a VaultError, which the constructor stores.
    return error.kind() == DraftError::Kind::Vault && error.vault()->kind() != vault::VaultError::Kind::Undecryptable;
}

// Device and inode name the file itself, so it is recognised even after being renamed to an aside
// name.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

// Drafts waiting to be tried again count, damaged ones do not. A path that cannot be examined
// counts as absent.
bool holds_sealed(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) || !set_aside_numbers(path).empty();
}

Result<Draft, DraftError> DraftStore::open(std::string_view bytes) const {
    // Bytes that cannot be sealed data are damaged whatever the key.
    if (!vault::well_formed(bytes)) return unexpected(DraftError::not_sealed());
    // A vault error is passed on as its own kind, not as Damaged, so take() keeps the file for
    // another try.
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes plain, vault_.open(bytes));
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    auto parsed = json::parse_strict(text);
    if (!parsed) return unexpected(DraftError::damaged(parsed.error()));
    auto draft = read_draft(*parsed);
    if (!draft) return unexpected(DraftError::damaged(draft.error()));
    return std::move(*draft);
}

void DraftStore::note(DraftError failure) {
    // One failure is kept: the first, unless a later one is marked as set aside and the kept one
    // is not.
    if (!unsaid_ || (failure.set_aside() && !unsaid_->set_aside())) unsaid_ = std::move(failure);
}

Result<std::optional<Draft>, DraftError> DraftStore::take(Taken which) {
    std::lock_guard guard(lock_);
    std::vector<fs::path> files;
    if (which == Taken::all) files.push_back(path_);
    // The numbers are read before the loop, so a draft set aside during this call is not tried a
    // second time in it.
    for (const uint64_t n : set_aside_numbers(path_)) files.push_back(aside_path(path_, Aside::retry, n));
    for (const fs::path& file : files) {
        const bool the_draft = file == path_;
        auto bytes = fsutil::read_file(file);
        if (!bytes) {
            // A file that could not be read stays where it is.
            if (!bytes.error().not_found()) {
                DraftError failed = DraftError::io(file, bytes.error());
                note(the_draft ? std::move(failed) : std::move(failed).kept_aside());
            }
            continue;
        }
        // Taken before the file is removed, since afterwards there would be nothing left to
        // examine.
        const auto id = identity(file);
        // This draft was already handed out but its file could not be removed; without the check
        // each call would return it again.
        if (id && handed_.contains(*id)) continue;
        auto draft = open(*bytes);
        if (draft) {
            if (auto removed = remove(file); !removed) {
                report("took the draft, but could not remove it: " + removed.error().message());
                if (id) handed_.insert(*id);
            }
            // The first draft that opens ends the call. Files after it wait for the next one, and
            // so does a failure noted in unsaid_.
            return std::optional<Draft>(std::move(*draft));
        }
        // A draft that does not open now may open later (the keyring back,
        // the database with its key open again), and a damaged one is still
        // the user's: neither is removed, and a later save cannot replace it.
        DraftError failed = std::move(draft).error();
        const bool damaged = failed.kind() == DraftError::Kind::Damaged;
        if (damaged) {
            (void)set_aside(file, path_, Aside::given_up);
            note(std::move(failed));
            continue;
        }
        // A file that already has an aside name is not renamed again; just the draft at path_ is
        // moved.
        const bool aside = !the_draft || set_aside(file, path_, Aside::retry) == 0;
        if (aside) failed = std::move(failed).kept_aside();
        // With the key unavailable the remaining files would fail as well, so the loop stops and
        // leaves them in place. Any older failure is dropped in favour of this one.
        if (key_failure(failed)) {
            unsaid_.reset();
            return unexpected(std::move(failed));
        }
        note(std::move(failed));
    }
    if (!unsaid_) return std::optional<Draft>();
    // Moved out before the reset, so a failure is told once and the next call starts without it.
    auto failure = std::move(*unsaid_);
    unsaid_.reset();
    return unexpected(std::move(failure));
}

Result<void, DraftError> DraftStore::set_draft_aside() {
    std::lock_guard guard(lock_);
    // Having no draft to set aside is a success; without this test the rename would report the
    // missing file as an error.
    if (::access(path_.c_str(), F_OK) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(DraftError::io(path_, fsutil::IoError(errno)));
    }
    if (const int error = set_aside(path_, path_, Aside::retry); error != 0)
        return unexpected(DraftError::io(path_, fsutil::IoError(error)));
    return {};
}

Result<void, DraftError> DraftStore::discard_set_aside() {
    std::lock_guard guard(lock_);
    std::optional<DraftError> first;
    for (const uint64_t n : set_aside_numbers(path_)) {
        const fs::path file = aside_path(path_, Aside::retry, n);
        // One file that cannot be removed does not keep the others: the loop goes on, and the
        // first error is returned at the end. Damaged drafts are not listed and stay.
        if (auto removed = remove(file); !removed && !first) first = std::move(removed).error();
    }
    if (first) return unexpected(std::move(*first));
    return {};
}

}  // namespace kelmor::draft
