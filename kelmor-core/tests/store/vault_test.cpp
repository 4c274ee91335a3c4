/*
 * Checks how the vault seals bytes under a data key held in a credential store, and how it opens
 * them again. A blob is the magic KLN1, a 12-byte nonce, the ciphertext and a 16-byte tag. Opening
 * checks the magic and minimum length first, then gets the key from the cache or the store;
 * sealing may also create and store a missing key. A fake store counts calls and injects failures,
 * and a blocking one holds a lookup open so that the behaviour of concurrent callers can be
 * observed. The last test pins the byte format to fixed data.
 */
#include "store/vault.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace kelmor::vault {
namespace {

using kelmor::testing::FakeSecretStore;
using kelmor::testing::SecretOp;
using secrets::SecretError;
using secrets::SecretName;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Copies into the vector type the expected values use, so that gtest can compare the two and print
// them when they differ.
std::vector<uint8_t> plain(const Bytes& b) { return {b.begin(), b.end()}; }

// Reads two digits per byte, so "4b4c" gives 0x4b, 0x4c. Writing the bound as i + 1 < size keeps
// empty input from underflowing, and an odd last digit is dropped. Text that is not hex makes
// std::stoi throw.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

class VaultTest : public ::testing::Test {
protected:
    // Declared before the vault, which is constructed from it. Tests keep using this pointer to
    // inspect the entry the vault works on.
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    Vault vault{store, SecretName::unsent_key()};

    // On failure the test is marked failed and an empty blob comes back, which the vault will not
    // open.
    Bytes seal_ok(std::string_view text) {
        auto r = vault.seal(text);
        EXPECT_OK(r);
        return r ? *r : Bytes();
    }
};

TEST_F(VaultTest, TwoSealsDifferAndBothOpen) {
    const Bytes a = seal_ok("the same words");
    const Bytes b = seal_ok("the same words");
    EXPECT_EQ(a.size(), 14 + kOverhead);
    EXPECT_EQ(std::memcmp(a.data(), "KLN1", 4), 0);
    // Each seal takes a new nonce, so equal texts give different blobs. Repeating a nonce under
    // one AES-GCM key would reveal relations between texts and undermine the tag.
    EXPECT_NE(a, b);
    for (const Bytes* blob : {&a, &b}) {
        auto opened = vault.open(std::span<const uint8_t>(blob->data(), blob->size()));
        ASSERT_OK(opened);
        EXPECT_EQ(plain(*opened), bytes_of("the same words"));
    }
}

TEST_F(VaultTest, EmptyPlaintextSealsToThirtyTwoBytes) {
    const Bytes blob = seal_ok("");
    // With no ciphertext only the fixed parts remain: 4 bytes of magic, 12 of nonce and 16 of tag.
    EXPECT_EQ(blob.size(), 32u);
    auto opened = vault.open(std::span<const uint8_t>(blob.data(), blob.size()));
    ASSERT_OK(opened);
    EXPECT_TRUE(opened->empty());
}

TEST_F(VaultTest, MalformedBlobsFailBeforeAnyKeyLookup) {
    Bytes valid = seal_ok("x");
    // The seal above already made a key and was counted; from here on only lookups by the new
    // vault show up.
    store->reset_counts();
    Vault fresh(store, SecretName::unsent_key());  // nothing cached yet

    std::vector<uint8_t> wrong_magic(valid.begin(), valid.end());
    wrong_magic[0] ^= 0x01;
    // The magic and nonce need 4 + 12 = 16 bytes, so 15 is the longest prefix that can be turned
    // down on length without a key.
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"changed magic", wrong_magic},
        {"15 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 15)},
        {"magic only", bytes_of("KLN1")},
        {"3 bytes", bytes_of("KLN")},
        {"empty", {}},
    };
    for (const auto& [what, blob] : cases) {
        SCOPED_TRACE(what);
        EXPECT_ERROR_TEXT(fresh.open(blob), "the data cannot be decrypted");
        EXPECT_EQ(store->total_calls(), 0u);
    }

    // Room for a nonce but not for a tag: the key is looked up, then it fails.
    EXPECT_ERROR_TEXT(fresh.open(std::vector<uint8_t>(valid.begin(), valid.begin() + 16)),
                      "the data cannot be decrypted");
    EXPECT_EQ(store->calls(SecretOp::Get), 1u);
    EXPECT_EQ(store->total_calls(), 1u);
}

TEST_F(VaultTest, ChangingAnySingleByteFails) {
    const Bytes blob = seal_ok("a short history entry");
    // The 21 characters make a 53-byte blob, and the loop passes through magic, nonce, ciphertext
    // and tag. A changed magic fails the first check, and changes elsewhere fail authentication.
    for (size_t i = 0; i < blob.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> changed(blob.begin(), blob.end());
        changed[i] ^= 0x80;
        EXPECT_ERROR_TEXT(vault.open(changed), "the data cannot be decrypted");
    }
    // The tag is the last 16 bytes, so cutting or adding a byte shifts what is taken for the tag
    // and for the ciphertext.
    std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1);
    EXPECT_ERROR_TEXT(vault.open(shorter), "the data cannot be decrypted");
    std::vector<uint8_t> longer(blob.begin(), blob.end());
    longer.push_back(0);
    EXPECT_ERROR_TEXT(vault.open(longer), "the data cannot be decrypted");
}

TEST_F(VaultTest, OpenNeverCreatesAKeyAndSealCreatesOne) {
    // Forty times 'K' fails on the second byte of the magic, so this reports bad data and not a
    // missing key.
    EXPECT_ERROR_TEXT(vault.open(std::vector<uint8_t>(40, 'K')), "the data cannot be decrypted");
    // This one starts with KLN1 and has room for a nonce, so it gets as far as the key lookup.
    // Opening must not create a key there: a new one could not decrypt existing data and would
    // hide that the real key is missing.
    auto missing = vault.open(from_hex("4b4c4e31000000000000000000000000000000000000000000000000000000000000"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message(),
        "the key for this data was not found in the open keyring; it may be in a keyring or database that is not open");
    EXPECT_EQ(store->calls(SecretOp::Set), 0u);
    EXPECT_EQ(store->entry_count(), 0u);

    seal_ok("first");
    const auto key = store->peek(SecretName::unsent_key());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(store->calls(SecretOp::Set), 1u);

    // Cached from now on: the store is not asked again.
    store->reset_counts();
    const Bytes second = seal_ok("second");
    ASSERT_OK(vault.open(std::span<const uint8_t>(second.data(), second.size())));
    EXPECT_EQ(store->total_calls(), 0u);
    EXPECT_EQ(store->peek(SecretName::unsent_key()), key);
}

TEST_F(VaultTest, KeyOfTheWrongLengthFailsBothWaysAndIsKept) {
    // Shorter and longer than 32 bytes: a longer key is not cut to size.
    for (const size_t length : {16u, 33u, 64u}) {
        SCOPED_TRACE(length);
        store->reset_counts();
        store->put(SecretName::unsent_key(), std::vector<uint8_t>(length, 9));
        EXPECT_ERROR_TEXT(vault.seal("text"), "the stored key has the wrong length");
        EXPECT_ERROR_TEXT(vault.open(std::vector<uint8_t>(48, 0)), "the data cannot be decrypted");  // bad magic first
        // With the right magic the blob reaches the key, and now the key's length is the error
        // reported.
        std::vector<uint8_t> blob = bytes_of("KLN1");
        blob.resize(48, 0);
        EXPECT_ERROR_TEXT(vault.open(blob), "the stored key has the wrong length");
        // The odd key stays as it was. Replacing it would make whatever was sealed under that
        // entry unreadable for good.
        EXPECT_EQ(store->peek(SecretName::unsent_key()), std::vector<uint8_t>(length, 9));
        EXPECT_EQ(store->calls(SecretOp::Set), 0u);
        // One lookup comes from the seal and one from the second open; the first open stopped at
        // the magic.
        EXPECT_EQ(store->calls(SecretOp::Get), 2u);  // nothing was cached
    }
}

TEST_F(VaultTest, CredentialStoreFailuresPassThroughAndCacheNothing) {
    const auto locked = SecretError::unavailable(std::string(secrets::kKeyringLocked));
    // The last argument limits the failure to one call, so the next seal gets past the read.
    store->fail(SecretOp::Get, locked, 1);
    auto r = vault.seal("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Secret);
    EXPECT_EQ(r.error().message(), locked.message());
    EXPECT_EQ(store->calls(SecretOp::Set), 0u);  // a failed read never leads to a new key

    // The read now finds no entry, a key is made and storing it fails. Had the vault kept that key
    // in memory, it would produce blobs that nothing could open after a restart.
    store->fail(SecretOp::Set, SecretError::refused("full"), 1);
    EXPECT_ERROR_TEXT(vault.seal("x"), "the credential store refused: full");
    EXPECT_EQ(store->entry_count(), 0u);

    // Nothing was cached: the next seal creates and stores a key.
    const Bytes blob = seal_ok("x");
    // The failed attempt to store counts too, hence two calls but only one entry.
    EXPECT_EQ(store->calls(SecretOp::Set), 2u);
    EXPECT_EQ(store->entry_count(), 1u);
    ASSERT_OK(vault.open(std::span<const uint8_t>(blob.data(), blob.size())));
}

TEST_F(VaultTest, CopiesShareOneCacheAndOtherKeysCannotOpen) {
    // Copied before any key exists, so the copy can open the blob without a lookup only if the
    // cache itself is shared and not merely its contents at copy time.
    const Vault copy = vault;
    const Bytes blob = seal_ok("shared");
    store->reset_counts();
    ASSERT_OK(copy.open(std::span<const uint8_t>(blob.data(), blob.size())));
    EXPECT_EQ(store->total_calls(), 0u);

    // A separate vault on the same entry loads the same key.
    Vault later(store, SecretName::unsent_key());
    ASSERT_OK(later.open(std::span<const uint8_t>(blob.data(), blob.size())));
    EXPECT_EQ(store->calls(SecretOp::Get), 1u);

    // Another entry's key cannot open it.
    Vault history(store, SecretName::history_key());
    ASSERT_OK(history.seal("make a history key"));
    EXPECT_ERROR_TEXT(history.open(std::span<const uint8_t>(blob.data(), blob.size())), "the data cannot be decrypted");
}

TEST_F(VaultTest, EightFirstSealsInParallelCreateOneKey) {
    // The delay stretches each store call, so the threads overlap while no key is cached yet.
    store->set_delay(std::chrono::milliseconds(5));
    std::vector<Bytes> blobs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < blobs.size(); ++i) {
        // Each thread owns a copy of the vault and writes only its own slot. A failed seal leaves
        // an empty blob, which the reader below refuses.
        threads.emplace_back([&, i, copy = vault] {
            auto r = copy.seal("thread " + std::to_string(i));
            if (r) blobs[i] = std::move(*r);
        });
    }
    for (auto& t : threads) t.join();
    store->set_delay(std::chrono::milliseconds(0));
    EXPECT_EQ(store->calls(SecretOp::Set), 1u);
    // A new vault must use the key that was stored. A thread that had sealed with a different key
    // of its own would be found out here.
    Vault reader(store, SecretName::unsent_key());
    for (size_t i = 0; i < blobs.size(); ++i) {
        auto opened = reader.open(std::span<const uint8_t>(blobs[i].data(), blobs[i].size()));
        ASSERT_OK(opened);
        EXPECT_EQ(plain(*opened), bytes_of("thread " + std::to_string(i)));
    }
}

// A store whose first get waits until the test lets it answer, as one behind
// an unlock prompt does; then the keyring is still locked, or (absent) it
// holds no such entry.
class PromptingStore final : public secrets::SecretStore {
public:
    explicit PromptingStore(bool absent = false) : absent_(absent) {}

    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName&) override {
        std::unique_lock lock(mutex_);
        // Counted and announced before waiting, so the test knows that a caller is inside the
        // store. The wait gives up the mutex, which lets the test call release().
        ++gets_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        // released_ is never reset, so later lookups answer at once. As set() keeps nothing, the
        // entry stays absent even after a key was stored, and a caller can find the new key only
        // in the vault's cache.
        if (absent_) return std::optional<std::vector<uint8_t>>();
        return unexpected(SecretError::keyring(SecretError::Cause::Locked));
    }
    Result<void, SecretError> set(const SecretName&, std::span<const uint8_t>) override {
        std::lock_guard lock(mutex_);
        ++sets_;
        return {};
    }
    Result<void, SecretError> remove(const SecretName&) override { return {}; }
    Result<bool, SecretError> exists(const SecretName&) override { return false; }

    // The count never goes down, so this returns at once if the lookup came first; a notification
    // sent earlier is not lost.
    void wait_for_get() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return gets_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int gets() {
        std::lock_guard lock(mutex_);
        return gets_;
    }
    int sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }

private:
    const bool absent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // These counters and the flag below are guarded by mutex_; absent_ is const and needs no lock.
    int gets_ = 0;
    int sets_ = 0;
    bool released_ = false;
};

// The gate in front of the store: one caller asks, the others wait for it.
// Those behind a store failure get that failure (no second prompt); a caller
// that may not make a key never hands its "no data key" to one that may.
TEST(VaultGate, WaitersGetTheFailureAheadButNeverAnotherCallersNoDataKey) {
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "the store holds no key" : "the keyring stays locked");
        auto store = std::make_shared<PromptingStore>(absent);
        Vault vault(store, SecretName::unsent_key());
        // At 31 bytes this is past the 16 needed to reach the key lookup but short of the 32 of
        // the smallest sealed blob, so opening it fails even once a key exists.
        const std::string_view blob = "KLN1 twelve bytes and a tag....";
        // The result needs some value before the thread replaces it. It is read only after the
        // join, which makes that write visible here.
        Result<Bytes, VaultError> first = unexpected(VaultError::undecryptable());
        std::thread opener([&] { first = vault.open(blob); });  // may not make a key
        store->wait_for_get();
        auto opened = std::async(std::launch::async, [&] { return vault.open(blob); });
        auto sealed = std::async(std::launch::async, [&] { return vault.seal("may make the key"); });
        // Both callers must be queued behind the first before it is released. One arriving later
        // would ask the store itself and spoil the count of one lookup. Which of the two queued
        // first is left open.
        ASSERT_TRUE(testing::eventually([&] { return vault.waiters_for_testing() == 2; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(5)));
        store->release();
        opener.join();
        if (!absent) {
            const std::string locked = "no credential store is available on this system: the keyring is locked";
            EXPECT_ERROR_TEXT(first, locked);
            EXPECT_ERROR_TEXT(opened.get(), locked);
            EXPECT_ERROR_TEXT(sealed.get(), locked);
            EXPECT_EQ(store->gets(), 1);
            continue;
        }
        EXPECT_EQ(first.error().kind(), VaultError::Kind::NoDataKey);
        // The sealer asked the store itself and made the key; the second
        // opener either asked too or found that key.
        EXPECT_OK(sealed.get());
        // The sealer stores the only key, since openers never make one.
        EXPECT_EQ(store->sets(), 1);
        auto second = opened.get();
        if (!second) {
            // The second opener ends with no key or with undecryptable data, depending on whether
            // it ran before or after the sealer. The store itself did not fail, so a store error
            // would be wrong.
            EXPECT_NE(second.error().kind(), VaultError::Kind::Secret);
        }
    }
}

TEST(VaultWhileTheStoreWaits, TheCacheLockIsNotHeldMeanwhile) {
    auto store = std::make_shared<PromptingStore>();
    Vault vault(store, SecretName::unsent_key());
    Result<Bytes, VaultError> sealed = unexpected(VaultError::undecryptable());
    std::thread first([&] { sealed = vault.seal("waits on the prompt"); });
    store->wait_for_get();
    // Anything else that takes the cache lock goes through while the prompt waits.
    auto other = std::async(std::launch::async, [copy = vault]() mutable { copy.set_nonce_source_for_testing({}); });
    // The wait is bounded and the store is released whatever the outcome, so a lock held too long
    // shows up as a failed check and not as a hang.
    const bool free = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    store->release();
    first.join();
    other.wait();
    EXPECT_TRUE(free) << "the cache lock was held while the store waited";
    EXPECT_ERROR_TEXT(sealed, "no credential store is available on this system: the keyring is locked");
    EXPECT_EQ(store->gets(), 1);
}

// Made once with Python's cryptography (AESGCM(key).encrypt(nonce, pt, b"KLN1")),
// an AES-GCM implementation independent of OpenSSL's EVP layer as used here.
TEST(VaultFormat, MatchesAnIndependentImplementation) {
    std::vector<uint8_t> key(32);
    // The key bytes run from 0x40 to 0x5f.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    const auto nonce = from_hex("0f1e2d3c4b5a69788796a5b4");
    // The length is given because the text contains a zero byte; without it the string would end
    // after 29 characters instead of 41.
    const std::string text("history: the quick brown fox \x00\xff ends here", 41);
    // 73 bytes: the magic, the nonce above, 41 bytes of ciphertext and the tag. The magic is also
    // passed as additional data, so the tag covers it.
    const auto fixture = from_hex(
        "4b4c4e310f1e2d3c4b5a69788796a5b4c6438c89fcf39b8cf413a98b9eff2b9b47290fd09433eb83add5f98a7ee721428156da80f4"
        "127c03d9a60fa94ad7e05d5925a29a06e2ff23e9");
    const auto empty_fixture = from_hex("4b4c4e310f1e2d3c4b5a69788796a5b4a923f578921adca026bc6488359362ff");

    auto store = std::make_shared<FakeSecretStore>();
    store->put(SecretName::history_key(), key);
    Vault vault(store, SecretName::history_key());

    auto opened = vault.open(fixture);
    ASSERT_OK(opened);
    EXPECT_EQ(plain(*opened), bytes_of(text));
    auto opened_empty = vault.open(empty_fixture);
    ASSERT_OK(opened_empty);
    EXPECT_TRUE(opened_empty->empty());

    // Fixing the nonce makes sealing repeatable, so the output can be compared byte for byte with
    // the fixtures. Opening needs no such help, because it takes the nonce from the blob.
    vault.set_nonce_source_for_testing(
        [&](std::span<uint8_t, kNonceSize> out) { std::memcpy(out.data(), nonce.data(), kNonceSize); });
    auto sealed = vault.seal(text);
    ASSERT_OK(sealed);
    EXPECT_EQ(plain(*sealed), fixture);
    auto sealed_empty = vault.seal("");
    ASSERT_OK(sealed_empty);
    EXPECT_EQ(plain(*sealed_empty), empty_fixture);
}

}  // namespace
}  // namespace kelmor::vault
