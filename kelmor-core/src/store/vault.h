// store/vault.h — sealing of local data files (AES-256-GCM, "KLN1" header).
// Guarantees: a blob opens only with the key that sealed it and any change to
// it is detected; the data key is created at most once per vault and process,
// lives only in the credential store and in wiped memory; opening never
// creates a key, and neither does sealing while files sealed under the key
// exist (the store may only hide the key: another keyring or database, one
// not open); the user starts anew by removing them (History's clear). The
// store may hold several copies (a key per keyring or database): a blob is
// called unreadable only once every copy it holds now failed to open it.
// Not here: where keys live (store/secrets.h), how files are written (base/fsutil.h).
#pragma once

#include "base/result.h"
#include "store/secrets.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::vault {

// An allocator whose new elements are left uninitialised: sealing and
// opening write every byte, so zero-filling first would be a wasted pass.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

inline constexpr std::string_view kMagic = "KLN1";
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;
// Magic, nonce and tag: a blob is this much longer than its plaintext.
inline constexpr size_t kOverhead = 4 + kNonceSize + kTagSize;

class VaultError {
public:
    enum class Kind : uint8_t { Secret, NoDataKey, WrongKeyLength, Undecryptable };

    VaultError(secrets::SecretError error) : kind_(Kind::Secret), secret_(std::move(error)) {}  // NOLINT: wraps
    static VaultError no_data_key() { return VaultError(Kind::NoDataKey); }
    static VaultError wrong_key_length() { return VaultError(Kind::WrongKeyLength); }
    static VaultError undecryptable() { return VaultError(Kind::Undecryptable); }

    Kind kind() const { return kind_; }
    // The credential-store failure inside Kind::Secret.
    const std::optional<secrets::SecretError>& secret() const { return secret_; }
    std::string message() const;

    bool operator==(const VaultError&) const = default;

private:
    explicit VaultError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<secrets::SecretError> secret_;
};

// Whether the bytes can be a blob at all: the magic, a nonce and a tag. One
// that cannot is damaged whatever the key.
bool well_formed(std::span<const uint8_t> blob);
bool well_formed(std::string_view blob);

// A copy of a data key; wiped when it goes.
class DataKey {
public:
    explicit DataKey(std::span<const uint8_t, kKeySize> bytes);
    DataKey(const DataKey& other) : DataKey(std::span<const uint8_t, kKeySize>(other.bytes_)) {}
    DataKey& operator=(const DataKey& other);
    ~DataKey();

    const uint8_t* data() const { return bytes_.data(); }

private:
    std::array<uint8_t, kKeySize> bytes_;
};

enum class Create : bool { no, yes };

// Copies share the store handle, the key cache and its lock.
class Vault {
public:
    using NonceSource = std::function<void(std::span<uint8_t, kNonceSize>)>;
    // Whether any file sealed under this vault's key exists, files set aside
    // included. Asked only before a key would be made.
    using SealedFiles = std::function<bool()>;

    // Without sealed_files the vault knows of no file sealed under its key.
    Vault(secrets::SharedSecretStore store, secrets::SecretName name, SealedFiles sealed_files = {});

    // Creates the data key when the store has none (or no keyring at all,
    // GNOME Keyring's or KWallet's, whose write makes one) and no sealed file
    // exists; otherwise a missing key is NoDataKey. Seals with the store's
    // first copy.
    Result<Bytes, VaultError> seal(std::span<const uint8_t> plaintext) const;
    Result<Bytes, VaultError> seal(std::string_view plaintext) const;
    // A wrong magic or a blob too short to hold a nonce fails before any key
    // lookup; every failure to decrypt is the same Undecryptable.
    Result<Bytes, VaultError> open(std::span<const uint8_t> blob) const;
    Result<Bytes, VaultError> open(std::string_view blob) const;

    // The data key sealing uses, its copies loaded once and cached (again
    // when a blob opens under none of them); created (and stored) only with
    // Create::yes and no sealed file in the way. One caller at a time asks
    // the store, without holding the cache lock; callers that waited on a
    // store failure get that failure, never another caller's NoDataKey.
    Result<DataKey, VaultError> key(Create create) const;

    // Replaces the system random source for nonces of this vault and its copies.
    void set_nonce_source_for_testing(NonceSource source);
    // How many callers wait for another caller's answer from the store.
    size_t waiters_for_testing() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelmor::vault
