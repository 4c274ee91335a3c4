// store/secrets/keychain.h — the SecretStore over the desktop's Secret Service
// (GNOME Keyring, KeePassXC, …), spoken over D-Bus with libsecret's session.
// Guarantees: one schema of two string attributes (service, account); secrets
// travel and are stored as bytes; the connection is set up once per process,
// and if that fails every operation fails as unavailable. A keyring that is
// locked, closed (no default collection) or refusing access is an error,
// never an absent entry; a write or delete succeeds only once reading back
// shows the keyring holds it; every D-Bus call and every prompt has a bound.
// Not here: what the entries mean (store/secrets.h, store/vault.h).
#pragma once

#include "store/secrets.h"

#include <chrono>
#include <string>

struct _GError;

namespace kelmor::secrets {

// How long the Secret Service may take before a call fails.
struct KeychainWaits {
    // A call the service answers by itself.
    std::chrono::milliseconds call{std::chrono::seconds(5)};
    // A call that may wait on the user: an unlock or access prompt, or a
    // search that the service holds until its database is unlocked.
    std::chrono::milliseconds prompt{std::chrono::seconds(30)};
};

class KeychainStore final : public SecretStore {
public:
    // Every entry is filed under this service text (the application id).
    explicit KeychainStore(std::string service, KeychainWaits waits = {})
        : service_(std::move(service)), waits_(waits) {}

    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName& name) override;
    Result<void, SecretError> set(const SecretName& name, std::span<const uint8_t> bytes) override;
    Result<void, SecretError> remove(const SecretName& name) override;
    Result<bool, SecretError> exists(const SecretName& name) override;

private:
    std::string service_;
    KeychainWaits waits_;
};

namespace keychain {

// The one place where a libsecret, D-Bus or I/O failure becomes a SecretError;
// a call that ran out of time is told apart before, with the bound it had.
SecretError map_error(const _GError* error);

// "the keyring did not answer within 5 seconds" and the like.
std::string no_answer_within(std::chrono::milliseconds wait);
std::string prompt_unanswered_within(std::chrono::milliseconds wait);

}  // namespace keychain

}  // namespace kelmor::secrets
