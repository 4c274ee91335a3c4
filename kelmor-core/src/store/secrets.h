// store/secrets.h — the credential store as the rest of the program sees it: entry
// names, key groups, the SecretStore interface, its error, and API keys.
// Guarantees: an ApiKey is never empty, never padded with white space, and has
// no stream or format operator, so it cannot end up in a log by accident.
// Not here: the Secret Service implementation (store/secrets/keychain.h).
#pragma once

#include "ai/provider_id.h"
#include "base/json.h"
#include "base/result.h"
#include "readaloud/provider_id.h"
#include "stt/provider_id.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::secrets {

// Which stored API key a provider uses; Gemini uses the Google key.
enum class KeyGroup : uint8_t { OpenAi, Google, Mistral, ElevenLabs, Anthropic };

inline constexpr std::array<KeyGroup, 5> kKeyGroups = {KeyGroup::OpenAi, KeyGroup::Google, KeyGroup::Mistral,
                                                       KeyGroup::ElevenLabs, KeyGroup::Anthropic};

// "openai", "google", "mistral", "elevenlabs", "anthropic".
std::string_view key_group_name(KeyGroup group);
// Exactly one of the five names, case-sensitive; anything else is an error
// that names the rejected value and the accepted ones.
Result<KeyGroup, json::JsonError> key_group_from_json(const json::Json& value);

// The key group each provider choice reads its key from. Gemini and both
// Google Cloud services share the Google key.
KeyGroup key_group(providers::SttProviderId provider);
KeyGroup key_group(llm::LlmProviderId provider);
KeyGroup key_group(tts::TtsProviderId provider);

// The name of one credential-store entry.
class SecretName {
public:
    enum class Kind : uint8_t { ApiKey, HistoryKey, UnsentKey };

    static SecretName api_key(KeyGroup group) { return SecretName(Kind::ApiKey, group); }
    static SecretName history_key() { return SecretName(Kind::HistoryKey, KeyGroup::OpenAi); }
    static SecretName unsent_key() { return SecretName(Kind::UnsentKey, KeyGroup::OpenAi); }

    Kind kind() const { return kind_; }
    // Meaningful for Kind::ApiKey only.
    KeyGroup group() const { return group_; }
    // "api-key.<group>", "history-key" or "unsent-key".
    std::string account() const;

    bool operator==(const SecretName&) const = default;

private:
    SecretName(Kind kind, KeyGroup group) : kind_(kind), group_(group) {}
    Kind kind_;
    KeyGroup group_;
};

// The error of every credential-store operation; message() is the user text.
class SecretError {
public:
    enum class Kind : uint8_t { Unavailable, Refused, NotText };
    // What the user can do about an unavailable keyring, where it is known:
    // unlock it, open one (a KeePassXC database), allow this program access,
    // answer the keyring's open prompt, or wait for a keyring that did not answer.
    enum class Cause : uint8_t { Other, Locked, NoKeyringOpen, AccessRefused, Waiting, NoAnswer };
    // Which Secret Service runs, where it matters to the advice (no keyring
    // open, KeePassXC's own unlock dialog).
    enum class Keyring : uint8_t { Unknown, GnomeKeyring, KeePassXc, KWallet };
    // What the keyring's prompt asks of the user: to unlock it, to choose a
    // password for a new keyring, or to allow this program access.
    enum class Prompt : uint8_t { Unlock, Create, Access };

    static SecretError unavailable(std::string detail, Cause cause = Cause::Other) {
        return SecretError(Kind::Unavailable, std::move(detail), cause);
    }
    // Unavailable with the cause's fixed text.
    static SecretError keyring(Cause cause);
    // No keyring is open (no default collection), in the service that runs.
    static SecretError closed(Keyring keyring);
    // Unavailable: the keyring's prompt of that kind is still open (Cause::Waiting).
    static SecretError waiting(std::string detail, Prompt prompt, Keyring keyring = Keyring::Unknown) {
        SecretError e(Kind::Unavailable, std::move(detail), Cause::Waiting, keyring);
        e.prompt_ = prompt;
        return e;
    }
    static SecretError refused(std::string detail) { return SecretError(Kind::Refused, std::move(detail)); }
    static SecretError not_text() { return SecretError(Kind::NotText, {}); }

    Kind kind() const { return kind_; }
    Cause cause() const { return cause_; }
    Keyring keyring() const { return keyring_; }
    // What the open prompt asks, for Cause::Waiting.
    Prompt prompt() const { return prompt_; }
    // The cause inside Unavailable and Refused; empty for NotText.
    const std::string& detail() const { return detail_; }
    std::string message() const;
    // The page's code: the cause's own ("keychainLocked", "keychainClosed" or
    // the running service's "keychainClosedGnome", "keychainClosedKeePassXc",
    // "keychainClosedKWallet", "keychainRefused", "keychainNoAnswer"; for a
    // prompt still open "keychainWaiting" for an unlock, "keychainWaitingKeePassXc"
    // for KeePassXC's unlock dialog, "keychainWaitingCreate", "keychainWaitingAccess"),
    // "noKeyring" when no Secret Service could be reached at all (none runs,
    // or none is installed), "keychain" for every other failure.
    std::string_view code() const;

    bool operator==(const SecretError&) const = default;

private:
    SecretError(Kind kind, std::string detail, Cause cause = Cause::Other, Keyring keyring = Keyring::Unknown)
        : kind_(kind), cause_(cause), keyring_(keyring), detail_(std::move(detail)) {}
    Kind kind_;
    Cause cause_;
    Keyring keyring_;
    Prompt prompt_ = Prompt::Unlock;
    std::string detail_;
};

// While one lives on a thread, the credential store asks nothing of the user
// on that thread: an operation that would need an unlock, a confirmation or a
// new keyring fails with the keyring's state instead (locked, closed,
// waiting). For work the user did not ask for, such as trying again in the
// background.
class WithoutPrompts {
public:
    WithoutPrompts();
    ~WithoutPrompts();
    WithoutPrompts(const WithoutPrompts&) = delete;
    WithoutPrompts& operator=(const WithoutPrompts&) = delete;

    // Whether one lives on the calling thread.
    static bool active();
};

// Causes with fixed texts.
inline constexpr std::string_view kNoDefaultStore = "no keyring is running";
inline constexpr std::string_view kKeyringLocked = "the keyring is locked";
inline constexpr std::string_view kNoKeyringOpen = "no keyring is open";
inline constexpr std::string_view kAccessRefused = "the keyring refused access to the entry";
inline constexpr std::string_view kKeyringWaits = "the keyring waits for its unlock prompt to be answered";
inline constexpr std::string_view kKeyringPromptWaits = "the keyring waits for its prompt to be answered";
inline constexpr std::string_view kUnexpectedFormat = "the stored entry has an unexpected format";

// Every copy of an entry a store could read, and why one it found could not be.
struct SecretCopies {
    std::vector<std::vector<uint8_t>> readable;  // get's choice first
    std::optional<SecretError> unread;           // the first copy that stayed unread
};

// The storage interface. Implementations are shared between threads.
// `remove` is the entry's deletion; removing an absent entry succeeds.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The entry, or its newest copy where several exist.
    virtual Result<std::optional<std::vector<uint8_t>>, SecretError> get(const SecretName& name) = 0;
    // Every copy, get's choice first; an error only where none could be read.
    // A store that keeps one copy answers with get's.
    virtual Result<SecretCopies, SecretError> get_all(const SecretName& name);
    virtual Result<void, SecretError> set(const SecretName& name, std::span<const uint8_t> bytes) = 0;
    virtual Result<void, SecretError> remove(const SecretName& name) = 0;
    // Whether the entry exists, found without reading its secret.
    virtual Result<bool, SecretError> exists(const SecretName& name) = 0;
    // Asks the store to unlock where it is locked, which may show the user its
    // prompt; a store without locks has nothing to do.
    virtual Result<void, SecretError> unlock() { return {}; }
};

using SharedSecretStore = std::shared_ptr<SecretStore>;

// A user's API key: non-empty and trimmed of White_Space at both ends.
class ApiKey {
public:
    // Trims; an empty remainder gives nothing.
    static std::optional<ApiKey> from_text(std::string_view text);

    std::string_view text() const { return text_; }
    bool operator==(const ApiKey&) const = default;

private:
    explicit ApiKey(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Keys are never written to a stream; debug printers (GoogleTest) see a mask.
std::ostream& operator<<(std::ostream&, const ApiKey&) = delete;
void PrintTo(const ApiKey& key, std::ostream* os);

// The one way a stored key is read. A blank entry is no key; bytes that are
// not UTF-8 are SecretError::NotText.
Result<std::optional<ApiKey>, SecretError> api_key(SecretStore& store, KeyGroup group);
// Stores the key's (already trimmed) text as UTF-8 bytes.
Result<void, SecretError> set_api_key(SecretStore& store, KeyGroup group, const ApiKey& key);

}  // namespace kelmor::secrets
