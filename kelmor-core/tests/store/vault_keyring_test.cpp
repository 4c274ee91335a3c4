// Sealing through the real Secret Service (scripts/with-keyring): the data key
// is created in the keyring, and a later process's vault finds and uses it.
#include "store/vault.h"

#include "store/secrets/keychain.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelmor::vault {
namespace {

TEST(VaultKeyring, SealsAndOpensWithAKeyKeptInTheKeyring) {
    const char* mode = std::getenv("KELMOR_KEYRING");
    ASSERT_TRUE(mode && std::string(mode) == "unlocked") << "run this binary under scripts/with-keyring";
    auto store = std::make_shared<secrets::KeychainStore>("app.kelmor.desktop.test.vault");
    ASSERT_OK(store->remove(secrets::SecretName::unsent_key()));

    Vault vault(store, secrets::SecretName::unsent_key());
    EXPECT_ERROR_TEXT(
        vault.open(std::string_view("KLN1 twelve bytes and more")),
        "the key for this data was not found in the open keyring; it may be in a keyring or database that is not open");
    auto blob = vault.seal("kept through the keyring");
    ASSERT_OK(blob);

    auto key = store->get(secrets::SecretName::unsent_key());
    ASSERT_OK(key);
    ASSERT_TRUE(*key);
    EXPECT_EQ((*key)->size(), kKeySize);

    Vault fresh(store, secrets::SecretName::unsent_key());  // as after a restart
    auto opened = fresh.open(std::span<const uint8_t>(blob->data(), blob->size()));
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "kept through the keyring");
    ASSERT_OK(store->remove(secrets::SecretName::unsent_key()));
}

}  // namespace
}  // namespace kelmor::vault
