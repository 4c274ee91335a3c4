/*
 * Finds, downloads, checks and installs a newer release of the running program. Updater::check
 * asks the endpoints in turn for a manifest and keeps a newer release in a Handle under a number,
 * which download and install then look up. download streams the release into an unnamed file
 * beside the program and puts it in the handle only after verify_release accepts it; install
 * copies from that same open file and renames the copy over the program. The calls must come in
 * that order. lock_ guards just the table of handles, while each handle's own lock keeps its
 * downloads and installs apart.
 */
#include "platform/updater.h"

#include "platform/json_read.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace kelmor::platform {

namespace fs = std::filesystem;

namespace {

// Takes off one letter at most: "v1.2.0" becomes "1.2.0", while "vv1" keeps a "v" and later fails
// to parse.
std::string_view without_v(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// False for an empty text, which is how "1.0.0-a..b" and a bare trailing "+" are refused once
// split has cut them up.
bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Gives at least one part and keeps empty ones: "1.2." yields "1", "2" and "". The parts are views
// into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Refuses leading zeros ("01") and numbers that do not fit 64 bits, so a number that is accepted
// has just one spelling.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Expects identifiers that SemVer::parse let through, since the comparison by length relies on
// there being no leading zeros.
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Comparing digits by length and then as text avoids converting them: "9" is shorter than
        // "10" and so smaller, though as text it would come after it.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    // A numeric identifier sorts before one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (na != nb) return na ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    text = without_v(text);
    SemVer v;
    // The build part is cut off first because it may hold dashes: in "1.0.0+a-b" the dash must not
    // start a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (const auto id : split(build, '.'))
            if (!identifier_chars(id)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
    // single identifier "x-y".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto id : split(text.substr(dash + 1), '.')) {
            // An identifier of digits only must be a valid number, which rules out "1.0.0-01";
            // "1.0.0-0a" is fine, as it has a letter.
            if (!identifier_chars(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major, v.minor = *minor, v.patch = *patch;
    return v;
}

// Negative, zero or positive as a comes before, with or after b. The build part is not looked at,
// so 1.0.0+a and 1.0.0+b compare as 0.
int compare(const SemVer& a, const SemVer& b) {
    for (const auto& [x, y] : {std::pair(a.major, b.major), std::pair(a.minor, b.minor), std::pair(a.patch, b.patch)})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    // With all shared identifiers equal, the shorter list comes first: 1.0.0-alpha before
    // 1.0.0-alpha.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

std::string_view UpdateError::code() const {
    switch (kind_) {
        case UpdateFailure::connection: return "connection";
        case UpdateFailure::missing: return "missing";
        case UpdateFailure::status: return "status";
        case UpdateFailure::invalid: return "invalid";
        case UpdateFailure::system: return "system";
        case UpdateFailure::other: break;
    }
    return "other";
}

bool same_version(std::string_view signed_version, std::string_view release_version) {
    const auto a = SemVer::parse(signed_version), b = SemVer::parse(release_version);
    // When either text is not a semantic version, the two must match letter for letter apart from
    // a leading "v": "v1.2" and "1.2" are then the same.
    if (a && b) return *a == *b;
    return without_v(signed_version) == without_v(release_version);
}

namespace {

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() > kScheme.size() && std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

// An absent key and a null both mean no text. ok is only ever set to false, never back to true, so
// one flag can serve several calls in a row.
std::optional<std::string> optional_text(const nlohmann::json& j, const char* key, bool& ok) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) ok = false;
    else return it->get<std::string>();
    return std::nullopt;
}

// "<name>-<version>-<target>", the version written as the signed one may be.
bool names_own_file(std::string_view file, const ReleaseOwner& owner, std::string_view version) {
    if (owner.release_name.empty()) return false;
    const std::string head = owner.release_name + "-", tail = "-" + owner.target;
    // The name must be longer than head and tail together, so that at least one character is left
    // for the version. With the name "app" and the target "linux-x86_64", the file
    // "app-1.2.0-linux-x86_64" has 22 characters, 4 of head and 13 of tail, which leaves the 5 of
    // "1.2.0".
    if (file.size() <= head.size() + tail.size() || !file.starts_with(head) || !file.ends_with(tail)) return false;
    return same_version(file.substr(head.size(), file.size() - head.size() - tail.size()), version);
}

}  // namespace

// Failures are of two kinds: a manifest that breaks the format is invalid, while a well-formed one
// without an entry for this target is missing.
tl::expected<Release, UpdateError> parse_manifest(std::string_view text, std::string_view target) {
    const auto bad = [](std::string why) {
        return tl::unexpected(UpdateError("the update manifest is invalid: " + why, UpdateFailure::invalid));
    };
    const auto read = parse_bounded(text);
    if (!read && read.error() == ParseFailure::too_deep)
        return bad("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    if (!read || !read->is_object()) return bad("not a JSON object");
    const nlohmann::json& j = *read;
    const auto version = j.find("version");
    if (version == j.end() || !version->is_string()) return bad("no version");
    Release r;
    // Kept without its "v". Updater::check parses this text again and dereferences the result
    // unchecked, so it relies on the test that follows.
    r.version = std::string(without_v(version->get<std::string>()));
    if (!SemVer::parse(r.version))
        return bad("the version \"" + version->get<std::string>() + "\" is not a semantic version");
    bool ok = true;
    r.notes = optional_text(j, "notes", ok);
    r.pub_date = optional_text(j, "pub_date", ok);
    if (!ok) return bad("notes and pub_date must be texts");
    const auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) return bad("no platforms");
    const auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object())
        return tl::unexpected(
            UpdateError("the update manifest has no release for " + std::string(target), UpdateFailure::missing));
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return bad("the release for " + std::string(target) + " needs a url and a signature");
    r.url = url->get<std::string>();
    r.signature = signature->get<std::string>();
    // Looked at here so that an unusable address counts as a fault of the manifest, and check can
    // go on to the next endpoint.
    if (!is_https(r.url)) return bad("the release's address is not https");
    return r;
}

// The steps build on each other: the version, target and file fields are read only from the
// comment that minisign::verify returned, so they are compared only after the signature has
// matched the file's bytes.
tl::expected<void, UpdateError> verify_release(const minisign::PublicKey& key, const Release& release,
                                               std::span<const std::uint8_t> file, const ReleaseOwner& owner) {
    const auto refused = [](const std::string& why) {
        return tl::unexpected(UpdateError("the downloaded update is not trusted: " + why, UpdateFailure::invalid));
    };
    auto text = minisign::decode_base64(release.signature);
    if (!text) return refused("its signature is not Base64");
    auto signature = minisign::parse_signature(*text);
    if (!signature) return refused(signature.error().message());
    auto comment = minisign::verify(key, *signature, file);
    if (!comment) return refused(comment.error().message());
    const auto signed_version = minisign::signed_version(*comment);
    if (!signed_version) return refused("its signature names no version");
    // Without this comparison, a correctly signed file of another version would be accepted under
    // the number that the manifest gives.
    if (!same_version(*signed_version, release.version))
        return refused("its signature is for version " + *signed_version + ", not " + release.version);
    // A file signed by the same key for another program or platform, of
    // the same version, is not this release.
    for (const auto& target : minisign::signed_fields(*comment, "target:"))
        if (target != owner.target) return refused("its signature is for " + target + ", not " + owner.target);
    // Used for the message only; the comparison itself is made by names_own_file, which also
    // accepts other spellings of the version.
    const std::string own_file = owner.release_name.empty()
                                     ? std::string("a file of this program")
                                     : owner.release_name + "-" + release.version + "-" + owner.target;
    // Every file field in the comment must fit this release; one that does not is enough to refuse
    // it. Where the comment has no such field, there is nothing to compare.
    for (const auto& name : minisign::signed_fields(*comment, "file:"))
        if (!names_own_file(name, owner, release.version))
            return refused("its signature is for the file " + name + ", not " + own_file);
    return {};
}

fs::path running_program_file() {
    // The AppImage runtime names the image it mounted; the executable is inside the mount.
    if (const char* image = std::getenv("APPIMAGE"); image && *image == '/') {
        std::error_code ec;
        if (fs::is_regular_file(image, ec)) return image;
    }
    std::error_code ec;
    // On failure this gives an empty path, which program_path then cannot resolve, so callers get
    // an error from there.
    return fs::read_symlink("/proc/self/exe", ec);
}

namespace {

// Meant for a path with its links already resolved, as installation_of passes it. "/lib" has no
// closing slash, so it covers /lib64 as well.
bool under_system_prefix(const fs::path& p) {
    const std::string s = p.string();
    for (const std::string_view prefix : {"/usr/", "/opt/", "/bin/", "/sbin/", "/lib", "/snap/", "/nix/", "/var/lib/"})
        if (s.starts_with(prefix)) return true;
    return false;
}

// All the bytes written to fd; on failure, error says why.
bool write_all(int fd, const char* data, std::size_t size, int& error) {
    // A write may take only part of the data, so the loop moves on by what was really written and
    // tries again after an interrupting signal.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; it is reported as an I/O error, as the loop would
            // otherwise never end.
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

UpdateError io_error(const std::string& what, const fs::path& path, int err) {
    return UpdateError("could not " + what + " " + path.string() + ": " + std::strerror(err));
}

// The program file itself, links resolved.
tl::expected<fs::path, UpdateError> program_path(const fs::path& program) {
    std::error_code ec;
    // With the links resolved, a replacement takes the place of the real file and a link that
    // leads to it stays a link.
    fs::path file = fs::canonical(program, ec);
    if (ec)
        return tl::unexpected(UpdateError("could not find the program file " + program.string() + ": " + ec.message()));
    return file;
}

}  // namespace

// Decides from the file as it is now: Installation::per_user needs all three conditions below to
// be met, and any one failing makes it Installation::system.
tl::expected<Installation, UpdateError> installation_of(const fs::path& program) {
    const auto found = program_path(program);
    if (!found) return tl::unexpected(found.error());
    const fs::path& file = *found;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return tl::unexpected(io_error("read", file, errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(UpdateError("the program " + file.string() + " is not a file"));
    // Write access is asked for on the folder, not the file, because a rename changes the folder.
    // AT_EACCESS tests the effective user, the same one the owner is compared with.
    if (under_system_prefix(file) || st.st_uid != ::geteuid() ||
        ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK, AT_EACCESS) != 0)
        return Installation::system;
    return Installation::per_user;
}

// Writes a full copy beside the program and renames it into place, so the program's path always
// leads to either the whole old file or the whole new one. from stays open and belongs to the
// caller.
tl::expected<void, UpdateError> replace_program(const fs::path& program, int from) {
    const auto found = program_path(program);
    if (!found) return tl::unexpected(found.error());
    const fs::path& file = *found;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return tl::unexpected(io_error("read", file, errno));

    // In the program's own folder because rename works only within one file system. mkstemp
    // replaces the X's in place, so temp then holds the real name.
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return tl::unexpected(io_error("create a file beside", file, errno));
    // For failures while fd is still open. The error number is passed in, because close and unlink
    // may change errno before the message is made.
    const auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(io_error(what, temp, err));
    };
    std::vector<char> buffer(std::size_t{1} << 16);
    for (off_t at = 0;;) {
        // pread counts its own offset from 0 and leaves the descriptor's position alone. That
        // position is at the end after a download, so a plain read would find nothing, and a
        // second attempt after a failure also starts from the beginning.
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read the download for", errno);
        if (got == 0) break;
        at += got;
        if (int err = 0; !write_all(fd, buffer.data(), static_cast<std::size_t>(got), err)) return fail("write", err);
    }
    // mkstemp makes the file with mode 0600, so without this the new program could not be run. The
    // mask keeps the permission bits of the old file and drops its type.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("set the mode of", errno);
    // The data must be on the disk before the rename, or a crash could leave the program's name on
    // an incomplete file.
    if (::fsync(fd) != 0) return fail("flush", errno);
    // fail is not used from here on, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(io_error("close", temp, err));
    }
    // Replaces the name in one step. A process still running the old program keeps the old file
    // until it ends.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(io_error("replace", file, err));
    }
    // The rename itself lasts only once the folder is flushed.
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // Trouble with flushing the folder is not reported, since the new program is already in place
    // by then.
    return {};
}

namespace {

// Where a body goes, as it arrives; false ends the transfer.
using Take = std::function<bool(const char* data, std::size_t size)>;

// State shared between fetch and on_body. over and refused record why a transfer was cut short,
// since curl itself reports the same write error for both.
struct Body {
    Take take;
    std::size_t limit = 0;
    std::size_t size = 0;
    bool over = false;
    bool refused = false;  // take said no
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // size never exceeds limit, so the subtraction cannot wrap round. With a limit of 100 and 90
    // received, a block of 10 is taken and one of 11 ends the transfer before any of it is kept.
    if (n > body->limit - body->size) {
        body->over = true;
        return 0;  // ends the transfer
    }
    if (!body->take(data, n)) {
        body->refused = true;
        return 0;
    }
    body->size += n;
    return n;
}

// A transfer stalls when a whole window passes without the bytes that the
// least speed asks for; each window starts when the last one was met. The
// first starts once the connection is up: connecting has a time-out of its
// own.
struct Pace {
    using Clock = std::chrono::steady_clock;
    CURL* easy = nullptr;
    Clock::duration window;
    curl_off_t least = 0;  // bytes a window must bring
    bool connected = false;
    Clock::time_point since;
    curl_off_t at = 0;  // bytes received by then
    bool stalled = false;
};

// libcurl calls this even while nothing arrives, which is what lets a silent connection be
// noticed.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* pace = static_cast<Pace*>(user);
    const auto now = Pace::Clock::now();
    if (!pace->connected) {
        curl_off_t handshake_done = 0;  // microseconds after the start; 0 until then
        // The time stays 0 until the TLS handshake is complete. Until then each call moves the
        // window's start forward, so slow connecting is not counted as a stall.
        pace->connected = curl_easy_getinfo(pace->easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done) == CURLE_OK &&
                          handshake_done > 0;
        pace->since = now;
        pace->at = received;
        return 0;
    }
    // The window starts anew as soon as enough has come, not when its time is up, so a fast
    // stretch earns no credit for a slow one after it.
    if (received - pace->at >= pace->least) {
        pace->since = now;
        pace->at = received;
        return 0;
    }
    // Too few bytes so far, but the window still has time left to bring the rest.
    if (now - pace->since < pace->window) return 0;
    pace->stalled = true;
    return 1;  // ends the transfer
}

// "60 seconds", "0.5 seconds", "1 second".
std::string seconds_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    std::string number = std::to_string(ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        // Adding 1000 and dropping the first digit keeps the leading zeros: for 50 ms, 1050 gives
        // "050", trimmed to "05", and the text is "0.05 seconds".
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        number += "." + fraction;
    }
    // Exactly one second alone takes the singular.
    return number + (ms == 1000 ? " second" : " seconds");
}

// A transfer that failed before an answer came, or broke off in the middle,
// is the connection's; a redirect refused is the server's answer.
UpdateFailure transfer_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY: return UpdateFailure::connection;
        // The first address was checked before the transfer, so a redirect away from https ends up
        // here, as does a sixth redirect, since fetch allows five.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY: return UpdateFailure::status;
        default: return UpdateFailure::other;
    }
}

// curl's global set-up must come before the first easy handle. A static local runs it once, even
// when several threads arrive together.
void curl_ready() {
    static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)done;
}

// One GET over https (redirects too), with verification on, the body capped
// and handed to take as it arrives, and a stalled transfer ended.
tl::expected<void, UpdateError> fetch(const UpdaterConfig& config, const std::string& url, std::size_t limit,
                                      std::chrono::milliseconds timeout, std::string_view what, Take take) {
    if (!is_https(url)) return tl::unexpected(UpdateError("the " + std::string(what) + " address is not https"));
    curl_ready();
    CURL* easy = curl_easy_init();
    if (!easy) return tl::unexpected(UpdateError("could not start a download"));
    Body body;
    body.take = std::move(take);
    body.limit = limit;
    Pace pace;
    pace.easy = easy;
    pace.window = config.stall_time;
    // For example, 1000 bytes a second over a stall time of 60 seconds asks for 60000 bytes in
    // each window.
    pace.least = static_cast<curl_off_t>(static_cast<double>(config.stall_speed) *
                                         std::chrono::duration<double>(config.stall_time).count());
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are held to https separately; the option above covers only the address given here.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its time-outs, which does not go well with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // Limits the whole transfer from start to end, connecting included; curl takes 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Lets curl give up early when the server announces too large a size. A body sent without a
    // size is stopped by on_body instead.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    if (!config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
    if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // Progress calls are off by default, and without this on_progress would never run and no stall
    // would be found.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &pace);
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    // The flags set by the callbacks are looked at before rc, because curl reports such an ending
    // only as a general write error or abort.
    if (body.over || rc == CURLE_FILESIZE_EXCEEDED)
        return tl::unexpected(
            UpdateError("the " + std::string(what) + " is larger than " + std::to_string(limit) + " bytes",
                        UpdateFailure::invalid));
    if (body.refused) return tl::unexpected(UpdateError("could not keep the " + std::string(what)));
    if (pace.stalled)
        return tl::unexpected(UpdateError("the " + std::string(what) + " stalled: less than " +
                                              std::to_string(config.stall_speed) + " bytes a second arrived for " +
                                              seconds_text(config.stall_time),
                                          UpdateFailure::connection));
    if (rc != CURLE_OK)
        return tl::unexpected(UpdateError("could not download the " + std::string(what) + ": " +
                                              (*error ? std::string(error) : std::string(curl_easy_strerror(rc))),
                                          transfer_failure(rc)));
    // curl counts an answer such as 404 as a finished transfer and hands its body to take, so what
    // was taken may be used only after this test. After redirects, the status is that of the last
    // answer.
    if (status != 200)
        return tl::unexpected(UpdateError(
            "the update server answered the " + std::string(what) + " request with HTTP " + std::to_string(status),
            status == 404 || status == 410 ? UpdateFailure::missing : UpdateFailure::status));
    return {};
}

// Gathers the manifest in memory, which the manifest limit bounds; text received before a failure
// is dropped.
tl::expected<std::string, UpdateError> fetch_text(const UpdaterConfig& config, const std::string& url,
                                                  std::chrono::milliseconds timeout) {
    std::string text;
    auto done = fetch(config, url, config.manifest_limit, timeout, "update manifest",
                      [&text](const char* data, std::size_t size) {
                          text.append(data, size);
                          return true;
                      });
    if (!done) return tl::unexpected(std::move(done).error());
    return text;
}

// A file with no name in the folder: the download goes there, so that
// nothing of it is left when it fails or the process ends, and nobody else
// can open it. Where the file system has no unnamed files, a named one is
// made and its name removed at once.
tl::expected<int, UpdateError> unnamed_file_in(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These errors mean that the kernel or the file system has no unnamed files; any other, such
    // as a full disk or no permission, would stop the named file too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return tl::unexpected(io_error("create a file in", folder, errno));
    std::string name = (folder / ".update-download-XXXXXX").string();
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return tl::unexpected(io_error("create a file in", folder, errno));
    ::unlink(name.c_str());
    // The data lives as long as the descriptor is open, although the name is gone. The caller must
    // close it.
    return named;
}

// The bytes of a file open at fd, mapped for reading.
class Mapped {
public:
    static tl::expected<Mapped, UpdateError> of(int fd, std::size_t size) {
        // mmap refuses a length of 0, so an empty file becomes an empty span without a mapping,
        // and the signature check decides about it.
        if (size == 0) return Mapped(nullptr, 0);
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            return tl::unexpected(UpdateError(std::string("could not read the update: ") + std::strerror(errno)));
        }
        return Mapped(at, size);
    }
    // Leaves the source with no mapping, so that the memory is unmapped only once.
    Mapped(Mapped&& o) noexcept : at_(std::exchange(o.at_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Mapped& operator=(Mapped&&) = delete;
    ~Mapped() {
        if (at_) ::munmap(at_, size_);
    }
    // Valid only while this object lives; the span does not keep the mapping alive.
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(at_), size_}; }

private:
    Mapped(void* at, std::size_t size) : at_(at), size_(size) {}
    void* at_;
    std::size_t size_;
};

// A file descriptor of the updater's own, closed with it.
class OwnedFile {
public:
    explicit OwnedFile(int fd) : fd_(fd) {}
    OwnedFile(OwnedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFile& operator=(OwnedFile&&) = delete;
    ~OwnedFile() {
        // 0 is a valid descriptor, so -1 marks the one that was moved from.
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Held through shared pointers, so that a download or install under way keeps its handle even if
// close removes it from the table meanwhile. verified is filled only after verify_release has
// accepted the file.
struct Updater::Handle {
    Release release;
    std::mutex lock;                    // one download or install of a handle at a time
    std::optional<OwnedFile> verified;  // the downloaded release's unnamed file
};

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}
Updater::~Updater() = default;

// Worked out anew on each call; a program file set in the configuration goes before the one found.
fs::path Updater::program() const {
    return config_.program_file.empty() ? running_program_file() : config_.program_file;
}

tl::expected<std::optional<Updater::Found>, UpdateError> Updater::check(std::chrono::milliseconds timeout) {
    // Comes before any request: an installation that cannot be replaced is refused without asking
    // the network.
    auto kind = installation_of(program());
    if (!kind) return tl::unexpected(std::move(kind).error());
    if (*kind == Installation::system)
        return tl::unexpected(UpdateError(std::string(kSystemInstalled), UpdateFailure::system));
    const auto current = SemVer::parse(config_.current_version);
    if (!current) return tl::unexpected(UpdateError("the running version is not a semantic version"));
    if (config_.endpoints.empty()) return tl::unexpected(UpdateError("no update address is configured"));

    std::optional<UpdateError> failure;
    // The first endpoint with a usable manifest decides, even when it offers nothing newer; later
    // ones are asked only after a failure. So with 1.2.0 running and 1.2.0-rc.1 offered, the
    // result is empty and the search ends.
    for (const auto& endpoint : config_.endpoints) {
        auto text = fetch_text(config_, endpoint, timeout);
        if (!text) {
            failure = std::move(text).error();
            continue;
        }
        auto release = parse_manifest(*text, config_.target);
        if (!release) {
            failure = std::move(release).error();
            continue;
        }
        // Only a newer release is offered: never the same one, never a downgrade.
        if (compare(*SemVer::parse(release->version), *current) <= 0) return std::optional<Found>();
        // Taken only now, so that a slow server does not hold up other calls. The number comes
        // from a counter that only goes up, so a closed handle's number is not given to a later
        // release.
        std::lock_guard lock(lock_);
        const std::uint64_t rid = next_rid_++;
        auto h = std::make_shared<Handle>();
        h->release = *release;
        handles_.emplace(rid, std::move(h));
        return std::optional<Found>(Found{rid, std::move(*release)});
    }
    // failure is set here, as there is at least one endpoint and each round that does not return
    // stores its error. The last endpoint's error is the one reported.
    return tl::unexpected(std::move(*failure));
}

// Returns a share of the handle, or null for an unknown number, and lets go of lock_ before the
// caller starts its long work.
std::shared_ptr<Updater::Handle> Updater::handle(std::uint64_t rid) const {
    std::lock_guard lock(lock_);
    const auto it = handles_.find(rid);
    return it == handles_.end() ? nullptr : it->second;
}

tl::expected<void, UpdateError> Updater::download(std::uint64_t rid, std::chrono::milliseconds timeout) {
    const auto h = handle(rid);
    if (!h) return tl::unexpected(UpdateError("the update was closed or never found"));
    std::lock_guard lock(h->lock);
    // An earlier download is dropped first, so a repeat that fails leaves nothing to install.
    h->verified.reset();
    // Read before the transfer, so that a bad key is found without fetching the whole file.
    auto key = minisign::parse_public_key_base64(config_.public_key);
    if (!key) return tl::unexpected(UpdateError("the update key is unusable: " + key.error().message()));
    // Beside the program, where installing copies it from.
    const auto found = program_path(program());
    if (!found) return tl::unexpected(found.error());
    const fs::path& file = *found;
    auto fd = unnamed_file_in(file.parent_path());
    if (!fd) return tl::unexpected(std::move(fd).error());
    // Owns the descriptor from here on, so each early return below closes it, and the unnamed file
    // vanishes with it.
    OwnedFile download(*fd);
    int write_error = 0;
    const auto keep = [&](const char* data, std::size_t size) {
        return write_all(download.fd(), data, size, write_error);
    };
    auto fetched = fetch(config_, h->release.url, config_.download_limit, timeout, "update", keep);
    // fetch knows only that the data was refused; the error number saved by keep tells the reason,
    // such as a full disk.
    if (!fetched && write_error != 0)
        return tl::unexpected(UpdateError(std::string("could not keep the update: ") + std::strerror(write_error)));
    if (!fetched) return tl::unexpected(std::move(fetched).error());
    struct stat st {};
    if (::fstat(download.fd(), &st) != 0)
        return tl::unexpected(UpdateError(std::string("could not read the update: ") + std::strerror(errno)));
    // Mapped rather than read into a buffer, so that checking a large download needs no second
    // copy of it.
    auto mapped = Mapped::of(download.fd(), static_cast<std::size_t>(st.st_size));
    if (!mapped) return tl::unexpected(std::move(mapped).error());
    if (auto trusted = verify_release(*key, h->release, mapped->bytes(), {config_.release_name, config_.target});
        !trusted)
        return tl::unexpected(std::move(trusted).error());
    // The open file itself is handed over, so install reads exactly what was checked and does not
    // look up a path again.
    h->verified.emplace(std::move(download));
    return {};
}

tl::expected<void, UpdateError> Updater::install(std::uint64_t rid) {
    const auto h = handle(rid);
    if (!h) return tl::unexpected(UpdateError("the update was closed or never found"));
    std::lock_guard lock(h->lock);
    if (!h->verified) return tl::unexpected(UpdateError("the update must be downloaded before it is installed"));
    const fs::path file = program();
    // Asked again because the program may have been moved or its permissions changed since check
    // ran.
    auto kind = installation_of(file);
    if (!kind) return tl::unexpected(std::move(kind).error());
    if (*kind == Installation::system)
        return tl::unexpected(UpdateError(std::string(kSystemInstalled), UpdateFailure::system));
    // On failure the verified file stays in the handle, so install can be tried again without
    // another download.
    if (auto done = replace_program(file, h->verified->fd()); !done) return tl::unexpected(std::move(done).error());
    // Frees the download's disk space; installing once more under this number needs a new
    // download.
    h->verified.reset();
    return {};
}

// Drops the table's share only: a download or install already running finishes, and the file goes
// with the last share. An unknown number does nothing.
void Updater::close(std::uint64_t rid) {
    std::lock_guard lock(lock_);
    handles_.erase(rid);
}

// True for the moment of asking only, as another thread may close the handle right after.
bool Updater::holds(std::uint64_t rid) const {
    std::lock_guard lock(lock_);
    return handles_.count(rid) != 0;
}

}  // namespace kelmor::platform
