// commands/keys.h — the key commands: which key groups have a key, storing a
// key and checking it at once, checking a stored key again, removing one,
// unlocking the keyring, and the provider's page where keys are made; and the
// speech-to-text models a provider offers, which need its group's key.
// Guarantees: a key is read from the credential store for every use and is
// never kept, logged or shown; key_save stores before it checks, so a key the
// provider rejects stays stored; keys_status answers all five groups or an
// error, never part of them.
// Not here: the credential store (store/secrets.h), the check (stt/stt.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "error.h"
#include "services.h"
#include "store/secrets.h"
#include "stt/keys.h"
#include "stt/provider_id.h"

#include <string>
#include <vector>

namespace kelmor::desktop::commands {

struct KeyInfo {
    secrets::KeyGroup group;
    bool stored = false;  // an entry exists, whatever it holds
    // {"group", "stored"}.
    json::OrderedJson to_json() const;
};

// The https address of the group's key page on its provider's console.
std::string key_page_url(secrets::KeyGroup group);

// The group's key, read on the blocking pool; no usable key is MissingKey.
Result<secrets::ApiKey, CommandError> stored_key(Services& services, secrets::KeyGroup group);

Result<std::vector<KeyInfo>, CommandError> keys_status(Services& services);
Result<providers::keys::KeyStatus, CommandError> key_save(Services& services, secrets::KeyGroup group,
                                                          std::string_view key);
Result<providers::keys::KeyStatus, CommandError> key_check(Services& services, secrets::KeyGroup group);
Result<void, CommandError> key_delete(Services& services, secrets::KeyGroup group);
// Asks the keyring to unlock, through its own prompt where it is locked.
Result<void, CommandError> keyring_unlock(Services& services);
// Starts the desktop's browser and does not wait for it.
Result<void, CommandError> key_page_open(secrets::KeyGroup group);
// Reads the key first for every provider, so a fixed list needs a stored key too.
Result<std::vector<std::string>, CommandError> stt_models(Services& services, providers::SttProviderId provider);

}  // namespace kelmor::desktop::commands
