/*
 * Keeps recordings as sealed files in one folder, with everything a listing needs in the file
 * name: creation time, length in milliseconds and a counter. add seals and writes, and list works
 * from the names without opening a file. read and remove first go through existing, which checks
 * the id before it builds a path. Each of these operations clears temporary files of earlier runs
 * first, once per store.
 */
#include "store/unsent.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>

#include <unistd.h>

namespace kelmor::unsent {

namespace fs = std::filesystem;

json::OrderedJson to_json(const UnsentRecording& recording) {
    json::OrderedJson j = json::OrderedJson::object();
    j["id"] = recording.id;
    j["createdAt"] = recording.created_at;
    j["seconds"] = recording.seconds;
    return j;
}

// Accepts exactly three unsigned numbers joined by dashes: "1700-2500-0" gives created_at 1700, ms
// 2500 and n 0, while "1700-2500" fails on the count.
std::optional<ParsedId> parse_id(std::string_view text) {
    uint64_t parts[3];
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t dash = text.find('-', start);
        const std::string_view piece = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
        // Also keeps the write to parts below within its three places.
        if (count == 3) return std::nullopt;  // a fourth part, even an empty one
        const auto value = text::parse_u64(piece);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (count != 3) return std::nullopt;
    return ParsedId{parts[0], parts[1], parts[2]};
}

// Gives the whole milliseconds used in the file name: 2.5 becomes 2500, and a negative length
// becomes 0.
uint64_t length_ms(double seconds) {
    // std::max would keep a NaN; the saturating cast turns it into 0 anyway.
    const double clamped = seconds > 0 ? seconds : 0.0;
    return text::saturating_cast<uint64_t>(std::round(clamped * 1000.0));
}

UnsentError UnsentError::io(const fs::path& folder, fsutil::IoError error) {
    return UnsentError(Kind::Io,
                       "could not read or write kept recordings in " + folder.string() + ": " + error.message(),
                       error.message());
}

// The text is taken in the initialiser list, before the body moves the error away.
UnsentError::UnsentError(vault::VaultError error) : kind_(Kind::Vault), text_(error.message()) {
    vault_ = std::move(error);
}

UnsentError UnsentError::not_found(std::string_view id) {
    return UnsentError(Kind::NotFound, "no kept recording has the id " + text::debug_quote(id));
}

namespace {

// Joins the id unchecked, so callers pass only an id that add built or parse_id accepted.
fs::path file_of(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + "." + std::string(kExtension));
}

double seconds_of(uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Looks at the name without following links, so a dangling link also counts as taken.
bool taken(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A failed look-up counts as free; write_atomic then reports what is wrong.
    return !ec && status.type() != fs::file_type::not_found;
}

// Whether the name is that of a kept recording's temporary file, "<id>.kla.tmp".
bool is_temp_file(std::string_view name) {
    // Built piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on the
    // concatenation of temporaries.
    std::string suffix = ".";
    suffix.append(kExtension);
    suffix.append(".tmp");
    // The suffix test comes first, so the subtraction cannot wrap. For "1700-2500-0.kla.tmp" the
    // rest is "1700-2500-0", a valid id.
    return name.ends_with(suffix) && parse_id(name.substr(0, name.size() - suffix.size()));
}

}  // namespace

// Judges by names alone. Temporary files do not count, since their last extension is "tmp", and a
// missing folder gives false.
bool holds_recordings(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && std::string_view(name).substr(dot + 1) == kExtension &&
            parse_id(std::string_view(name).substr(0, dot)))
            return true;
    }
    return false;
}

void UnsentStore::sweep_leftovers() const {
    // Other threads wait here until the one pass is over. As add calls this before it writes, the
    // pass cannot delete a temporary file of this store's own writes.
    std::call_once(swept_, [this] {
        std::error_code ec;
        fs::directory_iterator it(folder_, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (!is_temp_file(name)) continue;
            // unlink, never rmdir: a folder of that name is not ours to remove.
            ignore_error(::unlink(it->path().c_str()) == 0, "a leftover that cannot go is tried again next run");
        }
    });
}

UnsentStore::UnsentStore(fs::path folder, vault::Vault vault) : folder_(std::move(folder)), vault_(std::move(vault)) {}

Result<UnsentRecording, UnsentError> UnsentStore::add(std::span<const uint8_t> wav, uint64_t created_at,
                                                      double seconds) {
    sweep_leftovers();
    // Sealing needs no lock and happens before it is taken; if it fails, nothing has been written.
    KELMOR_ASSIGN_OR_RETURN(const vault::Bytes sealed, vault_.seal(wav));
    const uint64_t ms = length_ms(seconds);

    // Held from the search for a free name until the file is written. Otherwise two recordings
    // with the same time and length could pick the same counter and one would replace the other.
    std::lock_guard guard(add_lock_);
    const std::string prefix = std::to_string(created_at) + "-" + std::to_string(ms) + "-";
    std::string id;
    fs::path path;
    // The counter separates equal times and lengths: when "1700-2500-0" is taken, "1700-2500-1" is
    // tried.
    for (uint64_t n = 0;; ++n) {
        id = prefix + std::to_string(n);
        path = file_of(folder_, id);
        if (!taken(path)) break;
    }
    if (auto w = fsutil::write_atomic(path, std::span<const uint8_t>(sealed.data(), sealed.size())); !w)
        return unexpected(UnsentError::io(folder_, w.error()));
    // The length is returned as rounded for the name, so it equals what list reports later.
    return UnsentRecording{std::move(id), created_at, seconds_of(ms)};
}

Result<std::vector<UnsentRecording>, UnsentError> UnsentStore::list() const {
    struct Found {
        ParsedId id;
        UnsentRecording recording;
    };
    sweep_leftovers();
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (ec) {
        // A folder that does not exist yet means no recordings; any other failure to open it is an
        // error.
        if (ec == std::errc::no_such_file_or_directory) return std::vector<UnsentRecording>();
        return unexpected(UnsentError::io(folder_, fsutil::IoError(ec)));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != kExtension) continue;
        const std::string_view stem = std::string_view(name).substr(0, dot);
        // The stem becomes the id text, and a file name may hold bytes that are not valid UTF-8.
        if (!text::is_valid_utf8(stem)) continue;
        const auto id = parse_id(stem);
        if (!id) continue;
        found.push_back({*id, UnsentRecording{std::string(stem), id->created_at, seconds_of(id->ms)}});
    }
    // A failed scan is reported as a whole, so a partial list is never returned as if it were
    // complete.
    if (ec) return unexpected(UnsentError::io(folder_, fsutil::IoError(ec)));

    // Oldest first, compared as numbers, so counter 10 follows 2, which text order would reverse.
    // The length does not decide.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.id.created_at, a.id.n) < std::tie(b.id.created_at, b.id.n);
    });
    std::vector<UnsentRecording> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.recording));
    return out;
}

// The id comes from the caller, so it must parse before it is joined to the folder: "../x" is
// answered with not found. A folder under a valid name is not found either.
Result<fs::path, UnsentError> UnsentStore::existing(std::string_view id) const {
    // A refused id touches nothing, not even the leftovers of an earlier run.
    if (!parse_id(id)) return unexpected(UnsentError::not_found(id));
    sweep_leftovers();
    fs::path path = file_of(folder_, id);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return unexpected(UnsentError::not_found(id));
}

Result<vault::Bytes, UnsentError> UnsentStore::read(std::string_view id) const {
    KELMOR_ASSIGN_OR_RETURN(const fs::path path, existing(id));
    auto bytes = fsutil::read_file(path);
    if (!bytes) return unexpected(UnsentError::io(folder_, bytes.error()));
    // A file that was read but cannot be opened by the vault becomes a Vault error, distinct from
    // the Io error above.
    return vault_.open(*bytes).map_error([](vault::VaultError e) { return UnsentError(std::move(e)); });
}

Result<void, UnsentError> UnsentStore::remove(std::string_view id) const {
    KELMOR_ASSIGN_OR_RETURN(const fs::path path, existing(id));
    std::error_code ec;
    // remove also returns false when the file vanished after the check; without an error code that
    // counts as success.
    if (!fs::remove(path, ec) && ec) return unexpected(UnsentError::io(folder_, fsutil::IoError(ec)));
    return {};
}

}  // namespace kelmor::unsent
