// Sealing and opening 10 MB with the vault against raw OpenSSL EVP
// AES-256-GCM doing the same work on the same buffer. The vault's extra is
// its header, the output allocation and the cached-key copy.
#include "compare.h"
#include "paired.h"
#include "store/vault.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using kelmor::Result;
using kelmor::secrets::SecretError;
using kelmor::secrets::SecretName;
namespace vault = kelmor::vault;

// Also has to fit the int lengths that EVP takes: 10,000,000 is well below 2,147,483,647, so the
// casts below lose nothing.
constexpr size_t kSize = 10 * 1000 * 1000;

// An in-memory store with a single slot: the name is ignored, get returns nullopt until set has
// stored something, and a later set replaces the value.
class OneKeyStore final : public kelmor::secrets::SecretStore {
public:
    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName&) override { return key_; }
    Result<void, SecretError> set(const SecretName&, std::span<const uint8_t> b) override {
        key_ = std::vector<uint8_t>(b.begin(), b.end());
        return {};
    }
    Result<void, SecretError> remove(const SecretName&) override { return {}; }
    Result<bool, SecretError> exists(const SecretName&) override { return key_.has_value(); }

private:
    std::optional<std::vector<uint8_t>> key_;
};

const std::vector<uint8_t>& input() {
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> b(kSize);
        // The product is taken first, then shifted, and the cast keeps bits 13 to 20. For i = 1,
        // 2654435761 >> 13 is 324027, whose low byte is 187.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        return b;
    }();
    return v;
}

// One instance for the whole process, so a blob sealed while preparing the open benchmark meets
// the same key store when it is opened.
const vault::Vault& the_vault() {
    static const vault::Vault v(std::make_shared<OneKeyStore>(), SecretName::history_key());
    return v;
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Twelve bytes is GCM's default IV length, so neither direction sets a length. Sealing and opening
// must use the same nonce, key and kAad, or the tag check fails.
const uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const unsigned char kAad[4] = {'K', 'L', 'N', '1'};

// Aborts the whole process, so a failed call can't end up as a timing.
void fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
}

// Ciphertext and tag of the input, as the anchor computes them.
void evp_seal(const std::vector<uint8_t>& in, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The order matters: the update with a null output only authenticates kAad, the next one
    // encrypts, and the tag can be read only after the final call. The tag goes right behind the
    // ciphertext, so out needs in.size() + 16 bytes.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, kNonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &n, kAad, 4) != 1 ||
        EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + in.size()) != 1)
        fail("EVP seal");
    EVP_CIPHER_CTX_free(ctx);
}

// Expects the layout evp_seal writes: kSize bytes of ciphertext, then the 16-byte tag. The tag has
// to be set before the final call, which compares it and fails on a mismatch. The cast is there
// because the ctrl call takes a non-const pointer.
void evp_open(const std::vector<uint8_t>& sealed, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, kNonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &n, kAad, 4) != 1 ||
        EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(kSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data()) + kSize) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + n, &n) != 1)
        fail("EVP open");
    EVP_CIPHER_CTX_free(ctx);
}

// Each iteration runs the vault and the anchor back to back (paired.h).
template <typename Ours, typename Anchor>
void paired(benchmark::State& state, Ours ours, Anchor anchor) {
    kelmor::bench::paired(state, "EVP", ours, anchor);
    // Counts the payload once per iteration, though the anchor processes it as well.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The vault's output is made in each call, the anchor's buffer once.
void BM_vault_seal(benchmark::State& state) {
    const auto& in = input();
    std::vector<uint8_t> out(kSize + 16);
    paired(
        state,
        [&] {
            auto blob = the_vault().seal(in);
            if (!blob) fail("seal");
            benchmark::DoNotOptimize(blob->data());
        },
        [&] {
            evp_seal(in, out.data());
            benchmark::DoNotOptimize(out.data());
        });
}

void BM_vault_open(benchmark::State& state) {
    const auto sealed = the_vault().seal(input());
    if (!sealed) fail("seal");
    const std::span<const uint8_t> blob(sealed->data(), sealed->size());
    // The anchor gets its own ciphertext, made with kKey and without the vault's header. Both are
    // prepared before the timing, so only opening is measured.
    std::vector<uint8_t> evp_sealed(kSize + 16);
    evp_seal(input(), evp_sealed.data());
    std::vector<uint8_t> out(kSize);
    paired(
        state,
        [&] {
            auto plain = the_vault().open(blob);
            if (!plain) fail("open");
            benchmark::DoNotOptimize(plain->data());
        },
        [&] {
            evp_open(evp_sealed, out.data());
            benchmark::DoNotOptimize(out.data());
        });
}

}  // namespace

// Long enough for the allocator to settle on reusing the freed output.
BENCHMARK(BM_vault_seal)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_vault_open)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

namespace {
// The names must match what the library builds from the registration, including the suffixes from
// MinTime(2.0) and UseManualTime. With 1.1, an EVP time of 5 ms allows the vault 5.5 ms.
const bool kCompared = kelmor::bench::goal("BM_vault_seal/min_time:2.000/manual_time", "÷ EVP", 1.1) &&
                       kelmor::bench::goal("BM_vault_open/min_time:2.000/manual_time", "÷ EVP", 1.1);
}  // namespace
