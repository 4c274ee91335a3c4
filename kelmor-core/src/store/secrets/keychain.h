// store/secrets/keychain.h — the SecretStore over the desktop's Secret Service
// (GNOME Keyring, KeePassXC, KWallet, …), spoken over D-Bus with libsecret's session.
// Guarantees: one schema of two string attributes (service, account); secrets
// travel and are stored as bytes. Searches see every collection; a read takes
// the newest copy of an entry (on a tie the default collection's), a write goes to
// the default collection (asking the service to create one where none exists)
// and succeeds only once the very item written reads back, and a delete
// removes every copy. A keyring that is locked, closed (no default collection)
// or refusing access is an error, never an absent entry. The process shares
// one connection and session: an operation that fails because the service or
// its session went away (a restarted keyring) runs once more on a new one.
// Every D-Bus call and every wait on a prompt has a bound; a prompt the user
// has not answered by then is left open, never dismissed, and later
// operations wait on it instead of opening another.
// Not here: what the entries mean (store/secrets.h, store/vault.h).
#pragma once

#include "store/secrets.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct _GError;

namespace kelmor::secrets {

// How long the Secret Service may take before a call fails.
struct KeychainWaits {
    // A call the service answers by itself.
    std::chrono::milliseconds call{std::chrono::seconds(5)};
    // A call that may wait on the user: an unlock or access prompt, or a
    // search that the service holds until its database is unlocked. Long
    // enough for a user who stepped away; the prompt itself stays open after.
    std::chrono::milliseconds prompt{std::chrono::minutes(2)};
};

class KeychainStore final : public SecretStore {
public:
    // Every entry is filed under this service text (the application id).
    explicit KeychainStore(std::string service, KeychainWaits waits = {})
        : service_(std::move(service)), waits_(waits) {}

    Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName& name) override;
    Result<SecretCopies, SecretError> get_all(const SecretName& name) override;
    Result<void, SecretError> set(const SecretName& name, std::span<const uint8_t> bytes) override;
    Result<void, SecretError> remove(const SecretName& name) override;
    Result<bool, SecretError> exists(const SecretName& name) override;
    // Unlocks the default collection, through the keyring's prompt where it
    // is locked; no keyring open is an error.
    Result<void, SecretError> unlock() override;

private:
    std::string service_;
    KeychainWaits waits_;
};

namespace keychain {

// The one place where a libsecret, D-Bus or I/O failure becomes a SecretError;
// a call that ran out of time is told apart before, with the bound it had.
SecretError map_error(const _GError* error);

// Whether a call failed because the service or the session it spoke to is
// gone (the service restarted or quit, the connection closed): worth a new
// session and one more try. Reads the remote error's name, so it must see
// the error before that is stripped.
bool went_away(const _GError* error);

// A prompt the user is shown: what it asks, and in which service (KeePassXC
// asks in its own unlock dialog, also for a search it holds until then).
struct PromptShown {
    SecretError::Prompt kind;
    SecretError::Keyring keyring = SecretError::Keyring::Unknown;
    // The page's name: "unlock", "unlockKeePassXc", "create" or "access".
    std::string_view name() const;
};

// Told what a prompt asks when it is shown, and nothing when the wait for it
// ends, from the thread that waits; replaces the one before. For the page,
// which says what the keyring waits for.
void watch_prompts(std::function<void(std::optional<PromptShown> shown)> watcher);

// "the keyring did not answer within 5 seconds" and the like.
std::string no_answer_within(std::chrono::milliseconds wait);
std::string prompt_unanswered_within(std::chrono::milliseconds wait);

}  // namespace keychain

}  // namespace kelmor::secrets
