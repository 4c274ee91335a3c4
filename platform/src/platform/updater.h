// updater.h — the self-updater: a JSON manifest fetched over HTTPS, the newer
// release for this platform downloaded into an unnamed file beside the
// program, its minisign signature, signed version and (where the signature
// names them) signed file and target checked, and the program file replaced.
// Guarantees: only https addresses are fetched (redirects too), with TLS
// verification on; a release not newer than the running version is never
// offered; downloads are capped, and a download holds no more than a small
// buffer in memory, whatever its length; a transfer that stalls is ended;
// no named file is written before the signature and the signed version both
// passed, and a failed or abandoned download leaves no file behind; the
// program file is replaced in one rename (keeping its mode), or left as it
// was; a copy installed for the whole system is never touched.
// Not here: when to check or install and the restart (the page and the
// process operations), which operations the page may call (the grant).
#pragma once

#include "platform/minisign.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::platform {

// A semantic version (major.minor.patch, pre-release, build metadata).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::string build;

    // Strict: no leading zeros, no empty identifiers; a leading "v" is ignored.
    static std::optional<SemVer> parse(std::string_view text);
    // Precedence: build metadata does not count.
    friend int compare(const SemVer& a, const SemVer& b);
    bool operator==(const SemVer&) const = default;
};

// Whether a signed version names the release version: a leading "v" ignored
// on either side, equal as semantic versions, or as identical text when
// either does not parse.
bool same_version(std::string_view signed_version, std::string_view release_version);

// What failed, for a caller that words each kind its own way.
enum class UpdateFailure {
    connection,  // the server was not reached or the transfer broke off: DNS, refused, TLS, time-out, stall
    missing,     // the server answered that the manifest or the release is not there (HTTP 404, 410), or
                 // the manifest offers no release for this platform
    status,      // the server answered with another HTTP status, or redirected where it may not
    invalid,     // a manifest that is not one, a download too large or not trusted
    system,      // a copy installed for the whole system
    other,       // anything else: no address, the program's own files, a closed handle
};

class UpdateError {
public:
    explicit UpdateError(std::string text, UpdateFailure kind = UpdateFailure::other)
        : text_(std::move(text)), kind_(kind) {}
    const std::string& message() const { return text_; }
    UpdateFailure kind() const { return kind_; }
    // The kind as a machine-readable code: "connection", "missing", "status",
    // "invalid", "system" or "other".
    std::string_view code() const;

private:
    std::string text_;
    UpdateFailure kind_;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // manifest addresses, tried in order
    std::string public_key;              // Base64 of the minisign public-key file
    std::string current_version;
    std::string target = "linux-x86_64";  // the manifest's platform entry
    // The program's name in release files, which are named
    // "<name>-<version>-<target>"; a signature that names a file is taken
    // only for that one (none when empty).
    std::string release_name;
    std::string user_agent;
    // The program file an update replaces; empty: the running program's own.
    std::filesystem::path program_file;
    std::string ca_file;  // trusted certificates; empty: the system's
    std::size_t manifest_limit = std::size_t{1} << 20;
    std::size_t download_limit = std::size_t{256} << 20;
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer that moves less than stall_speed bytes a second for
    // stall_time is ended.
    std::chrono::milliseconds stall_time{60000};
    std::size_t stall_speed = 4096;
};

// One release as the manifest offers it.
struct Release {
    std::string version;  // as written, without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // Base64 of the .minisig file
};

// The manifest's release for the platform: version (a semantic version),
// optional notes and pub_date (texts), platforms.<target>.url (https) and
// .signature.
tl::expected<Release, UpdateError> parse_manifest(std::string_view text, std::string_view target);

// Whose release a signature must be for: a trusted comment that names a
// "file:" or a "target:" is taken only when it names these.
struct ReleaseOwner {
    std::string release_name;  // UpdaterConfig::release_name
    std::string target;        // UpdaterConfig::target
};

// The signed release's bytes, checked against the key and the release
// version, and against the owner where the signature names a file or target.
tl::expected<void, UpdateError> verify_release(const minisign::PublicKey& key, const Release& release,
                                               std::span<const std::uint8_t> file, const ReleaseOwner& owner);

// The file this program runs from: the AppImage when it was started from one
// ($APPIMAGE names an existing file), else the executable itself.
std::filesystem::path running_program_file();

enum class Installation { per_user, system };

// Whether the program file can be replaced by this user: a regular file (a
// link is followed) that the user owns, in a folder the user may write, and
// not under a system prefix (/usr, /opt, /bin, /sbin, /lib…, /snap, /nix).
tl::expected<Installation, UpdateError> installation_of(const std::filesystem::path& program);

// Copies the whole file open at fd beside the program file (a link is
// followed), with the program's mode, flushed, and renames the copy over it;
// the folder is flushed too.
tl::expected<void, UpdateError> replace_program(const std::filesystem::path& program, int fd);

// The text of the refusal for a system-wide copy.
inline constexpr std::string_view kSystemInstalled =
    "this copy is installed for the whole system and cannot update itself; update it with the system's package "
    "manager";

// The updater the page drives: checks give release handles (resource ids)
// that are downloaded, installed and closed. Thread-safe; every call blocks.
class Updater {
public:
    explicit Updater(UpdaterConfig config);
    ~Updater();

    struct Found {
        std::uint64_t rid;
        Release release;
    };
    // A newer release, or nothing when the manifest offers none.
    tl::expected<std::optional<Found>, UpdateError> check(std::chrono::milliseconds timeout);
    // Downloads and checks the release; the file is kept for install.
    tl::expected<void, UpdateError> download(std::uint64_t rid, std::chrono::milliseconds timeout);
    // Replaces the program file with a downloaded release.
    tl::expected<void, UpdateError> install(std::uint64_t rid);
    // Drops a handle and what it holds; an unknown id is no error.
    void close(std::uint64_t rid);
    bool holds(std::uint64_t rid) const;

    const UpdaterConfig& config() const { return config_; }

private:
    struct Handle;
    std::shared_ptr<Handle> handle(std::uint64_t rid) const;
    std::filesystem::path program() const;

    UpdaterConfig config_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
    std::uint64_t next_rid_ = 1;
};

}  // namespace kelmor::platform
