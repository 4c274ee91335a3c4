// Opening arbitrary bytes as a sealed blob: an error or the plaintext, never a
// crash; whatever is sealed opens again to the same bytes.
#include "store/vault.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using kelmor::Result;
using kelmor::secrets::SecretError;
using kelmor::secrets::SecretName;

// Holds the fixed key that the corpus was sealed with (bytes 0 to 31).
class FixedKeyStore final : public kelmor::secrets::SecretStore {
public:
    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName&) override {
        std::vector<uint8_t> key(32);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
        return key;
    }
    Result<void, SecretError> set(const SecretName&, std::span<const uint8_t>) override { std::abort(); }
    Result<void, SecretError> remove(const SecretName&) override { return {}; }
    Result<bool, SecretError> exists(const SecretName&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kelmor::vault::Vault vault(std::make_shared<FixedKeyStore>(), SecretName::history_key());
    const std::span<const uint8_t> input(data, size);
    if (auto opened = vault.open(input); opened && opened->size() + kelmor::vault::kOverhead != size) std::abort();

    auto sealed = vault.seal(input);
    if (!sealed) std::abort();
    auto back = vault.open(std::span<const uint8_t>(sealed->data(), sealed->size()));
    if (!back || !std::equal(back->begin(), back->end(), input.begin(), input.end())) std::abort();
    return 0;
}
