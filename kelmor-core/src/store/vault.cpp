#include "store/vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <sys/random.h>

namespace kelmor::vault {

namespace {

// The system random source failing is not something a caller can mend.
void fill_random(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "kelmor: the system random source failed: %s\n", std::strerror(errno));
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

struct CipherContext {
    CipherContext() : ctx(EVP_CIPHER_CTX_new()) {
        if (!ctx) {
            std::fputs("kelmor: out of memory for a cipher context\n", stderr);
            std::abort();
        }
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* ctx;
};

const unsigned char* magic_bytes() { return reinterpret_cast<const unsigned char*>(kMagic.data()); }

// EVP counts in int: long inputs go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

template <typename Update>
bool run_pieces(Update update, EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t size) {
    size_t done = 0;
    while (done < size) {
        const int piece = static_cast<int>(std::min(kPiece, size - done));
        int written = 0;
        if (update(ctx, out + done, &written, in + done, piece) != 1 || written != piece) return false;
        done += static_cast<size_t>(piece);
    }
    return true;
}

bool encrypt(const DataKey& key, const uint8_t* nonce, std::span<const uint8_t> plain, uint8_t* out, uint8_t* tag) {
    CipherContext c;
    int n = 0;
    return EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
           EVP_EncryptUpdate(c.ctx, nullptr, &n, magic_bytes(), static_cast<int>(kMagic.size())) == 1 &&
           run_pieces(EVP_EncryptUpdate, c.ctx, out, plain.data(), plain.size()) &&
           EVP_EncryptFinal_ex(c.ctx, out + plain.size(), &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

bool decrypt(const DataKey& key, const uint8_t* nonce, std::span<const uint8_t> cipher, const uint8_t* tag,
             uint8_t* out) {
    CipherContext c;
    int n = 0;
    return EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
           EVP_DecryptUpdate(c.ctx, nullptr, &n, magic_bytes(), static_cast<int>(kMagic.size())) == 1 &&
           run_pieces(EVP_DecryptUpdate, c.ctx, out, cipher.data(), cipher.size()) &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<uint8_t*>(tag)) ==
               1 &&
           EVP_DecryptFinal_ex(c.ctx, out + cipher.size(), &n) == 1;
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string VaultError::message() const {
    switch (kind_) {
        case Kind::Secret: return secret_ ? secret_->message() : std::string();
        case Kind::NoDataKey:
            return "the key for this data was not found in the open keyring; it may be in a keyring or database "
                   "that is not open";
        case Kind::WrongKeyLength: return "the stored key has the wrong length";
        case Kind::Undecryptable: return "the data cannot be decrypted";
    }
    return {};
}

bool well_formed(std::span<const uint8_t> blob) {
    return blob.size() >= kOverhead && std::memcmp(blob.data(), kMagic.data(), kMagic.size()) == 0;
}

bool well_formed(std::string_view blob) { return well_formed(as_bytes(blob)); }

DataKey::DataKey(std::span<const uint8_t, kKeySize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kKeySize); }

DataKey& DataKey::operator=(const DataKey& other) {
    std::memcpy(bytes_.data(), other.bytes_.data(), kKeySize);
    return *this;
}

DataKey::~DataKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The data keys the store holds: the copies of the one entry in every
// keyring or database it sees, which need not be the same key.
struct Keys {
    std::vector<DataKey> all;          // sealing uses the first
    std::optional<VaultError> unread;  // a copy found and not read
};

struct Vault::Shared {
    Shared(secrets::SharedSecretStore s, secrets::SecretName n, SealedFiles f)
        : store(std::move(s)), name(n), sealed_files(std::move(f)) {}
    secrets::SharedSecretStore store;
    secrets::SecretName name;
    SealedFiles sealed_files;
    std::mutex lock;
    std::condition_variable loaded;     // a load finished
    bool loading = false;               // one caller is asking the store; guarded by lock
    size_t waiters = 0;                 // callers waiting for its answer; guarded by lock
    std::optional<VaultError> failure;  // the last load's store failure; guarded by lock
    std::optional<Keys> cache;          // guarded by lock
    uint64_t loads = 0;                 // loads that gave keys; guarded by lock
    NonceSource nonce_source;           // set only by tests, before use

    // The keys, loaded once and cached, and which load gave them; asked of
    // the store again when `stale` names the load cached.
    Result<std::pair<Keys, uint64_t>, VaultError> keys(Create create, std::optional<uint64_t> stale = {});
    Result<Keys, VaultError> load(Create create);
};

Vault::Vault(secrets::SharedSecretStore store, secrets::SecretName name, SealedFiles sealed_files)
    : shared_(std::make_shared<Shared>(std::move(store), name, std::move(sealed_files))) {}

void Vault::set_nonce_source_for_testing(NonceSource source) {
    std::lock_guard guard(shared_->lock);
    shared_->nonce_source = std::move(source);
}

size_t Vault::waiters_for_testing() const {
    std::lock_guard guard(shared_->lock);
    return shared_->waiters;
}

Result<DataKey, VaultError> Vault::key(Create create) const {
    KELMOR_ASSIGN_OR_RETURN(auto keys, shared_->keys(create));
    return keys.first.all.front();
}

Result<std::pair<Keys, uint64_t>, VaultError> Vault::Shared::keys(Create create, std::optional<uint64_t> stale) {
    // One caller at a time asks the store, so two first uses in parallel
    // cannot create two different keys; the lock itself is not held while
    // it asks, since the store may wait on the user (an unlock prompt).
    std::unique_lock guard(lock);
    const bool waited = loading;
    ++waiters;
    loaded.wait(guard, [&] { return !loading; });
    --waiters;
    if (cache && (!stale || *stale != loads)) return std::pair{*cache, loads};
    // The store just failed for the caller ahead: the same answer, not a second prompt.
    if (waited && failure) return unexpected(*failure);
    loading = true;
    guard.unlock();
    auto got = load(create);
    guard.lock();
    loading = false;
    failure.reset();
    // A load that failed leaves the keys loaded before.
    if (got) {
        cache = *got;
        ++loads;
    } else if (got.error().kind() == VaultError::Kind::Secret) {
        failure = got.error();
    }
    const uint64_t load_now = loads;
    guard.unlock();
    loaded.notify_all();
    if (!got) return unexpected(std::move(got).error());
    return std::pair{std::move(*got), load_now};
}

// The store's keys, or a fresh one stored first; runs with `loading` set.
Result<Keys, VaultError> Vault::Shared::load(Create create) {
    auto got = store->get_all(name);
    // GNOME Keyring started on demand, or KWallet, without a default keyring
    // hides no key in one that is closed: a first key is made, and its write
    // asks the service to create the keyring, as a key save does. KeePassXC's
    // closed database, or a service not known, may hold one.
    const auto keyring = got ? secrets::SecretError::Keyring::Unknown : got.error().keyring();
    const bool none_open = !got && got.error().cause() == secrets::SecretError::Cause::NoKeyringOpen &&
                           (keyring == secrets::SecretError::Keyring::GnomeKeyring ||
                            keyring == secrets::SecretError::Keyring::KWallet);
    if (!got && (!none_open || create == Create::no)) return unexpected(VaultError(std::move(got).error()));
    if (got && !got->readable.empty()) {
        Keys keys;
        if (got->unread) keys.unread = VaultError(std::move(*got->unread));
        for (auto& stored : got->readable) {
            if (stored.size() == kKeySize)
                keys.all.emplace_back(std::span<const uint8_t, kKeySize>(stored.data(), kKeySize));
            else if (!keys.unread) keys.unread = VaultError::wrong_key_length();
            OPENSSL_cleanse(stored.data(), stored.size());
        }
        if (keys.all.empty()) return unexpected(*keys.unread);
        return keys;
    }
    if (create == Create::no) return unexpected(VaultError::no_data_key());

    // Only a store that answered "no such entry", or one without any keyring,
    // gets here: a locked, closed or refusing one answers with an error. Yet
    // "no such entry" may only mean that the key is in a keyring or database
    // the store does not see now, so while anything sealed under it exists,
    // no key replaces it.
    if (sealed_files && sealed_files()) {
        if (none_open) return unexpected(VaultError(std::move(got).error()));
        return unexpected(VaultError::no_data_key());
    }
    std::array<uint8_t, kKeySize> fresh;
    fill_random(fresh);
    auto set = store->set(name, fresh);
    Keys keys;
    if (set) keys.all.emplace_back(fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!set) return unexpected(VaultError(std::move(set).error()));
    return keys;
}

Result<Bytes, VaultError> Vault::seal(std::span<const uint8_t> plaintext) const {
    KELMOR_ASSIGN_OR_RETURN(const DataKey key, this->key(Create::yes));
    Bytes blob(plaintext.size() + kOverhead);
    uint8_t* nonce = blob.data() + kMagic.size();
    std::memcpy(blob.data(), kMagic.data(), kMagic.size());
    NonceSource source;
    {
        std::lock_guard guard(shared_->lock);
        source = shared_->nonce_source;
    }
    if (source) source(std::span<uint8_t, kNonceSize>(nonce, kNonceSize));
    else fill_random(std::span(nonce, kNonceSize));

    uint8_t* cipher = nonce + kNonceSize;
    if (!encrypt(key, nonce, plaintext, cipher, cipher + plaintext.size())) {
        // OpenSSL refusing a valid key and nonce is a broken library, not input.
        std::fputs("kelmor: AES-256-GCM encryption failed\n", stderr);
        std::abort();
    }
    return blob;
}

Result<Bytes, VaultError> Vault::seal(std::string_view plaintext) const { return seal(as_bytes(plaintext)); }

Result<Bytes, VaultError> Vault::open(std::span<const uint8_t> blob) const {
    const size_t header = kMagic.size() + kNonceSize;
    if (blob.size() < kMagic.size() || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
        blob.size() < header)
        return unexpected(VaultError::undecryptable());
    KELMOR_ASSIGN_OR_RETURN(auto cached, shared_->keys(Create::no));
    if (blob.size() < header + kTagSize) return unexpected(VaultError::undecryptable());

    const size_t size = blob.size() - header - kTagSize;
    Bytes plain(size);
    const uint8_t* nonce = blob.data() + kMagic.size();
    std::vector<DataKey> tried;
    const auto opens = [&](const DataKey& key) {
        for (const auto& earlier : tried)
            if (CRYPTO_memcmp(earlier.data(), key.data(), kKeySize) == 0) return false;
        tried.push_back(key);
        if (decrypt(key, nonce, blob.subspan(header, size), blob.data() + header + size, plain.data())) return true;
        // Unauthenticated plaintext must not linger.
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    };
    for (const auto& key : cached.first.all)
        if (opens(key)) return plain;
    // Sealed under a copy not loaded yet (a database opened since): every
    // copy the store holds now is tried before the blob counts as unreadable.
    KELMOR_ASSIGN_OR_RETURN(auto now, shared_->keys(Create::no, cached.second));
    for (const auto& key : now.first.all)
        if (opens(key)) return plain;
    if (now.first.unread) return unexpected(*now.first.unread);
    return unexpected(VaultError::undecryptable());
}

Result<Bytes, VaultError> Vault::open(std::string_view blob) const { return open(as_bytes(blob)); }

}  // namespace kelmor::vault
