/*
 * Names the program's secrets, maps providers to the key they use, and turns keyring failures into
 * a text and a short code. API keys pass through api_key and set_api_key, which work on a
 * SecretStore by the name built from the key group. The store deals in bytes, so the check that
 * they are text is made here, on reading. Separately, a counter for the current thread records
 * whether keyring prompts are unwanted.
 */
#include "store/secrets.h"

#include "base/text.h"

#include <ostream>

namespace kelmor::secrets {

// These names serve both as the JSON values and as part of the account names, so changing one also
// changes the account its key is stored under.
std::string_view key_group_name(KeyGroup group) {
    switch (group) {
        case KeyGroup::OpenAi: return "openai";
        case KeyGroup::Google: return "google";
        case KeyGroup::Mistral: return "mistral";
        case KeyGroup::ElevenLabs: return "elevenlabs";
        case KeyGroup::Anthropic: return "anthropic";
    }
    return "openai";
}

Result<KeyGroup, json::JsonError> key_group_from_json(const json::Json& value) {
    constexpr std::string_view expected =
        "expected one of \"openai\", \"google\", \"mistral\", \"elevenlabs\", \"anthropic\"";
    if (!value.is_string())
        return unexpected(json::JsonError("invalid key group: " + std::string(json::type_name(value)) + ", " +
                                          std::string(expected)));
    const std::string& s = value.get_ref<const std::string&>();
    // The match is exact, case included: "OpenAI" is refused as unknown.
    for (KeyGroup g : kKeyGroups)
        if (s == key_group_name(g)) return g;
    return unexpected(json::JsonError("unknown key group " + text::debug_quote(s) + ", " + std::string(expected)));
}

// Gemini and Google give the same group, so one stored key serves both. The return after the
// switch is reached only by a value outside the enum.
KeyGroup key_group(providers::SttProviderId provider) {
    using P = providers::SttProviderId;
    switch (provider) {
        case P::OpenAi: return KeyGroup::OpenAi;
        case P::Gemini: return KeyGroup::Google;
        case P::Mistral: return KeyGroup::Mistral;
        case P::Google: return KeyGroup::Google;
        case P::ElevenLabs: return KeyGroup::ElevenLabs;
    }
    return KeyGroup::Mistral;
}

KeyGroup key_group(llm::LlmProviderId provider) {
    using P = llm::LlmProviderId;
    switch (provider) {
        case P::OpenAi: return KeyGroup::OpenAi;
        case P::Anthropic: return KeyGroup::Anthropic;
        case P::Gemini: return KeyGroup::Google;
        case P::Mistral: return KeyGroup::Mistral;
    }
    return KeyGroup::Mistral;
}

KeyGroup key_group(tts::TtsProviderId provider) {
    using P = tts::TtsProviderId;
    switch (provider) {
        case P::OpenAi: return KeyGroup::OpenAi;
        case P::Gemini: return KeyGroup::Google;
        case P::ElevenLabs: return KeyGroup::ElevenLabs;
        case P::Google: return KeyGroup::Google;
        case P::Mistral: return KeyGroup::Mistral;
    }
    return KeyGroup::Mistral;
}

// The prefix keeps the API keys apart from the two other secrets: the Google group gives
// "api-key.google".
std::string SecretName::account() const {
    switch (kind_) {
        case Kind::ApiKey: return "api-key." + std::string(key_group_name(group_));
        case Kind::HistoryKey: return "history-key";
        case Kind::UnsentKey: return "unsent-key";
    }
    return {};
}

SecretError SecretError::keyring(Cause cause) {
    switch (cause) {
        case Cause::Locked: return SecretError(Kind::Unavailable, std::string(kKeyringLocked), cause);
        case Cause::NoKeyringOpen: return SecretError(Kind::Unavailable, std::string(kNoKeyringOpen), cause);
        case Cause::AccessRefused: return SecretError(Kind::Unavailable, std::string(kAccessRefused), cause);
        case Cause::Waiting: return SecretError(Kind::Unavailable, std::string(kKeyringWaits), cause);
        // These two share one text, but the cause is passed on, and code still tells them apart.
        case Cause::NoAnswer:
        case Cause::Other: break;
    }
    return SecretError(Kind::Unavailable, std::string(kNoDefaultStore), cause);
}

// Unlike keyring with the same cause, this also records which keyring is closed, so that code can
// give the answer meant for that one.
SecretError SecretError::closed(Keyring keyring) {
    return SecretError(Kind::Unavailable, std::string(kNoKeyringOpen), Cause::NoKeyringOpen, keyring);
}

std::string SecretError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return "no credential store is available on this system: " + detail_;
        case Kind::Refused: return "the credential store refused: " + detail_;
        case Kind::NotText: return "the stored API key is not text";
    }
    return {};
}

// The cause decides first; kind and text count only when the cause is Other.
std::string_view SecretError::code() const {
    switch (cause_) {
        case Cause::Locked: return "keychainLocked";
        case Cause::NoKeyringOpen:
            switch (keyring_) {
                case Keyring::GnomeKeyring: return "keychainClosedGnome";
                case Keyring::KeePassXc: return "keychainClosedKeePassXc";
                case Keyring::KWallet: return "keychainClosedKWallet";
                case Keyring::Unknown: break;
            }
            return "keychainClosed";
        case Cause::AccessRefused: return "keychainRefused";
        case Cause::Waiting:
            // The kind of prompt goes before the kind of keyring: waiting for a create or access
            // prompt gives the same code for every keyring, and only an unlock prompt sets
            // KeePassXC apart.
            switch (prompt_) {
                case Prompt::Create: return "keychainWaitingCreate";
                case Prompt::Access: return "keychainWaitingAccess";
                case Prompt::Unlock: break;
            }
            return keyring_ == Keyring::KeePassXc ? "keychainWaitingKeePassXc" : "keychainWaiting";
        case Cause::NoAnswer: return "keychainNoAnswer";
        case Cause::Other: break;
    }
    // The text itself is the mark here: an unavailable store with any other detail gets the
    // general code. Changing the text that keyring falls back to would lose "noKeyring".
    if (kind_ == Kind::Unavailable && detail_ == kNoDefaultStore) return "noKeyring";
    return "keychain";
}

namespace {
// A count rather than a flag, so that guards can nest: with two alive it is 2, and after the inner
// one ends it is 1 and prompts stay off. Being per thread, it covers only work done on the thread
// that made the guard, and the guard must end on that thread too.
thread_local int without_prompts = 0;
}  // namespace

WithoutPrompts::WithoutPrompts() { ++without_prompts; }
WithoutPrompts::~WithoutPrompts() { --without_prompts; }
bool WithoutPrompts::active() { return without_prompts > 0; }

// White space inside the text is kept; only the ends are trimmed.
std::optional<ApiKey> ApiKey::from_text(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return ApiKey(std::string(trimmed));
}

// GoogleTest calls this when it prints a value, so a failed check does not show the key.
void PrintTo(const ApiKey&, std::ostream* os) { *os << "ApiKey(***)"; }

// Built on get, this finds at most one copy; a missing secret gives empty copies, not an error.
Result<SecretCopies, SecretError> SecretStore::get_all(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(auto one, get(name));
    SecretCopies copies;
    if (one) copies.readable.push_back(std::move(*one));
    return copies;
}

// A stored value of nothing but white space reads as no key, just like a missing one, while bytes
// that are not UTF-8 are an error.
Result<std::optional<ApiKey>, SecretError> api_key(SecretStore& store, KeyGroup group) {
    KELMOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> bytes, store.get(SecretName::api_key(group)));
    if (!bytes) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text::is_valid_utf8(raw)) return unexpected(SecretError::not_text());
    return ApiKey::from_text(raw);
}

// The span points into the key's own text, without a copy and without a closing zero byte.
Result<void, SecretError> set_api_key(SecretStore& store, KeyGroup group, const ApiKey& key) {
    const std::string_view t = key.text();
    return store.set(SecretName::api_key(group), std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

}  // namespace kelmor::secrets
