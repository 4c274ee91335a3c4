// store/secrets/keychain.h — the SecretStore over the desktop's Secret Service (libsecret).
// Guarantees: one schema of two string attributes (service, account); secrets
// travel and are stored as bytes; the connection is set up once per process,
// and if that fails every operation fails as unavailable; a locked keyring is
// an error, never an absent entry.
// Not here: what the entries mean (store/secrets.h, store/vault.h).
#pragma once

#include "store/secrets.h"

#include <string>

struct _GError;

namespace kelmor::secrets {

class KeychainStore final : public SecretStore {
public:
    // Every entry is filed under this service text (the application id).
    explicit KeychainStore(std::string service) : service_(std::move(service)) {}

    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName& name) override;
    Result<void, SecretError> set(const SecretName& name, std::span<const uint8_t> bytes) override;
    Result<void, SecretError> remove(const SecretName& name) override;
    Result<bool, SecretError> exists(const SecretName& name) override;

private:
    std::string service_;
};

namespace keychain {

// The one place where a libsecret, D-Bus or I/O failure becomes a SecretError.
SecretError map_error(const _GError* error);

}  // namespace keychain

}  // namespace kelmor::secrets
