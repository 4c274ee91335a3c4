/*
 * Keeps the texts as one sealed JSON file that is read whole, changed in memory and written back
 * whole. On the way in, the bytes pass through vault_.open and read_content; on the way out,
 * through content_of, vault_.seal and an atomic write. The public methods of HistoryStore take
 * lock_ themselves, while read and write expect it to be held and must not take it again. A failed
 * read ends the call before write is reached, which is what leaves a damaged file as it was.
 */
#include "store/history.h"

#include "base/record.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace kelmor::history {

namespace fs = std::filesystem;

// The member names must match those read_entries asks for, or the entries written here could not
// be read back.
json::OrderedJson to_json(const HistoryEntry& entry) {
    json::OrderedJson j = json::OrderedJson::object();
    j["id"] = entry.id;
    j["text"] = entry.text;
    j["createdAt"] = entry.created_at;
    return j;
}

HistoryError HistoryError::io(const fs::path& path, fsutil::IoError error) {
    return HistoryError(Kind::Io, "could not read or write the history at " + path.string() + ": " + error.message(),
                        error.message());
}

// The message is taken in the initialiser list, before the body moves the error away. The
// constructor is implicit so that a VaultError met in read or write can be returned as a
// HistoryError.
HistoryError::HistoryError(vault::VaultError error) : kind_(Kind::Vault), text_(error.message()) {
    vault_ = std::move(error);
}

HistoryError HistoryError::damaged(const json::JsonError& error) {
    return HistoryError(Kind::Damaged, "the history file is damaged: " + error.message(), error.message());
}

namespace {

// Stops at the first entry that does not fit, so the list is read whole or not at all. Neither the
// order nor the uniqueness of the ids is checked.
Result<std::vector<HistoryEntry>, json::JsonError> read_entries(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const record::Record file,
                            record::Record::open(doc, "", "struct HistoryFile", {"entries"}));
    KELMOR_ASSIGN_OR_RETURN(const json::Json* list, file.array("entries"));
    std::vector<HistoryEntry> entries;
    entries.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        // The pointer names the entry within the document: the third one is opened at /entries/2.
        KELMOR_ASSIGN_OR_RETURN(const record::Record r,
                                record::Record::open(doc, "/entries/" + std::to_string(i), "struct HistoryEntry",
                                                     {"id", "text", "createdAt"}));
        HistoryEntry e;
        KELMOR_ASSIGN_OR_RETURN(e.id, r.u64("id"));
        KELMOR_ASSIGN_OR_RETURN(e.text, r.string("text"));
        KELMOR_ASSIGN_OR_RETURN(e.created_at, r.u64("createdAt"));
        entries.push_back(std::move(e));
    }
    return entries;
}

// Without a maximum the list stays as it is. Cutting at the back drops the oldest, since the
// newest come first: 12 entries under a maximum of 10 lose the last two.
void cut_to(std::vector<HistoryEntry>& entries, settings::HistoryLimit limit) {
    if (auto most = limit.max_entries(); most && entries.size() > *most) entries.resize(*most);
}

}  // namespace

HistoryStore::HistoryStore(fs::path path, vault::Vault vault) : path_(std::move(path)), vault_(std::move(vault)) {}

Result<std::vector<HistoryEntry>, HistoryError> HistoryStore::read() const {
    auto bytes = fsutil::read_file(path_);
    if (!bytes) {
        // Only a missing file may count as empty. Were another failure to pass as empty too, the
        // next add would write a list of one over the whole history.
        if (bytes.error().not_found()) return std::vector<HistoryEntry>();
        return unexpected(HistoryError::io(path_, bytes.error()));
    }
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes plain, vault_.open(*bytes));
    return read_content(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

Result<std::vector<HistoryEntry>, HistoryError> read_content(std::string_view plain) {
    auto parsed = json::parse_strict(plain);
    if (!parsed) return unexpected(HistoryError::damaged(parsed.error()));
    auto entries = read_entries(*parsed);
    if (!entries) return unexpected(HistoryError::damaged(entries.error()));
    return std::move(*entries);
}

std::string content_of(const std::vector<HistoryEntry>& entries) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& e : entries) list.push_back(to_json(e));
    json::OrderedJson file = json::OrderedJson::object();
    file["entries"] = std::move(list);
    return json::dump_compact(file);
}

Result<void, HistoryError> HistoryStore::write(const std::vector<HistoryEntry>& entries) const {
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes sealed, vault_.seal(content_of(entries)));
    if (auto w = fsutil::write_atomic(path_, std::span<const uint8_t>(sealed.data(), sealed.size())); !w)
        return unexpected(HistoryError::io(path_, w.error()));
    return {};
}

Result<AddOutcome, HistoryError> HistoryStore::add(std::string_view text, settings::HistoryLimit limit, uint64_t now) {
    const std::string_view trimmed = text::trim(text);
    // Counted in code points, not bytes: "äöüß" takes 8 bytes in UTF-8 but counts as 4 and is
    // refused.
    if (text::count_code_points(trimmed) < kMinCodePoints) return AddOutcome(TooShort{});

    // Held from the read to the write: otherwise two adds could start from the same list and the
    // later write would drop the other's entry.
    std::lock_guard guard(lock_);
    KELMOR_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, read());
    // Only the newest entry is compared, so a text that stands further back is added again.
    if (!entries.empty() && entries.front().text == trimmed) return AddOutcome(SameAsLast{});
    // One above the largest id in the file, and 1 for an empty history. The id of a removed newest
    // entry is given out again: with 3, 2, 1 stored, removing 3 makes the next one 3.
    uint64_t largest = 0;
    for (const auto& e : entries) largest = std::max(largest, e.id);
    HistoryEntry entry{largest + 1, std::string(trimmed), now};
    // The front keeps the newest first, which cut_to and the comparison above rely on. A copy goes
    // in, because entry itself is handed back after the write.
    entries.insert(entries.begin(), entry);
    // This cut is lasting, unlike the one in list: what lies beyond the limit leaves the file with
    // the write.
    cut_to(entries, limit);
    KELMOR_TRY(write(entries));
    return AddOutcome(Added{std::move(entry)});
}

Result<std::vector<HistoryEntry>, HistoryError> HistoryStore::list(settings::HistoryLimit limit) {
    std::lock_guard guard(lock_);
    KELMOR_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, read());
    cut_to(entries, limit);
    return entries;
}

Result<void, HistoryError> HistoryStore::remove(uint64_t id) {
    std::lock_guard guard(lock_);
    KELMOR_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, read());
    const auto removed = std::erase_if(entries, [id](const HistoryEntry& e) { return e.id == id; });
    if (removed == 0) return {};
    return write(entries);
}

Result<void, HistoryError> HistoryStore::clear() {
    std::lock_guard guard(lock_);
    // Nothing is read or opened first, so this works on a damaged history and without the key.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return unexpected(HistoryError::io(path_, fsutil::IoError(errno)));
    return {};
}

}  // namespace kelmor::history
