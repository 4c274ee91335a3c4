/*
 * Saves, checks, lists and removes API keys by key group, and opens the web page for a group's
 * key. key_check and stt_models get their key through stored_key, so a group without one is
 * answered before a provider request is made. Work on the credential store runs on the blocking
 * pool; the provider calls follow on the caller's thread once that job is done.
 */
#include "commands/keys.h"

#include "commands/dispatch.h"
#include "platform/opener.h"

#include <string_view>

namespace kelmor::desktop::commands {

namespace {

using secrets::KeyGroup;

// Both views point at string literals, so they stay valid after key_page returns.
struct KeyPage {
    std::string_view host;
    std::string_view path;
};

// Fixed here, not settings: the page only names a group, never an address.
KeyPage key_page(KeyGroup group) {
    switch (group) {
        case KeyGroup::OpenAi: return {"platform.openai.com", "/api-keys"};
        case KeyGroup::Google: return {"aistudio.google.com", "/app/apikey"};
        case KeyGroup::Mistral: return {"console.mistral.ai", "/api-keys"};
        case KeyGroup::ElevenLabs: return {"elevenlabs.io", "/app/settings/api-keys"};
        // Shares the return below. With no default label a compiler can warn about a group left
        // out here; without its own case, a new group would get this same page.
        case KeyGroup::Anthropic: break;
    }
    return {"console.anthropic.com", "/settings/keys"};
}

}  // namespace

json::OrderedJson KeyInfo::to_json() const {
    json::OrderedJson j = json::OrderedJson::object();
    j["group"] = std::string(secrets::key_group_name(group));
    j["stored"] = stored;
    return j;
}

std::string key_page_url(KeyGroup group) {
    const KeyPage page = key_page(group);
    // The path brings its own leading slash, so the parts are joined without a separator.
    return "https://" + std::string(page.host) + std::string(page.path);
}

Result<secrets::ApiKey, CommandError> stored_key(Services& services, KeyGroup group) {
    return blocking([&services, group]() -> Result<secrets::ApiKey, CommandError> {
        KELMOR_ASSIGN_OR_RETURN(auto key, secrets::api_key(*services.secrets, group));
        // A store that failed and a store without the key are different errors: the first is
        // passed on by the line above, the second names the group.
        if (!key) return tl::unexpected(CommandError(CommandError::MissingKey{group}));
        return std::move(*key);
    });
}

Result<std::vector<KeyInfo>, CommandError> keys_status(Services& services) {
    return blocking([&services]() -> Result<std::vector<KeyInfo>, secrets::SecretError> {
        std::vector<KeyInfo> infos;
        for (const KeyGroup group : secrets::kKeyGroups) {
            // Asks only whether the key exists, without fetching it. The first failure ends the
            // loop, so the page gets an entry for each group or an error, not a partial list.
            KELMOR_ASSIGN_OR_RETURN(const bool stored, services.secrets->exists(secrets::SecretName::api_key(group)));
            infos.push_back({group, stored});
        }
        return infos;
    });
}

Result<providers::keys::KeyStatus, CommandError> key_save(Services& services, KeyGroup group, std::string_view key) {
    auto trimmed = secrets::ApiKey::from_text(key);
    // Refused before the store is touched, so an empty input does not replace a stored key.
    if (!trimmed) return tl::unexpected(CommandError(CommandError::EmptyKey{}));
    KELMOR_TRY(
        blocking([&services, group, &trimmed] { return secrets::set_api_key(*services.secrets, group, *trimmed); }));
    // Validation comes after the write, so the key stays stored even when the provider refuses it
    // or the request fails; the answer tells the page which.
    return services.stt.validate_key(group, *trimmed);
}

Result<providers::keys::KeyStatus, CommandError> key_check(Services& services, KeyGroup group) {
    KELMOR_ASSIGN_OR_RETURN(const auto key, stored_key(services, group));
    return services.stt.validate_key(group, key);
}

Result<void, CommandError> key_delete(Services& services, KeyGroup group) {
    return blocking([&services, group] { return services.secrets->remove(secrets::SecretName::api_key(group)); });
}

Result<void, CommandError> keyring_unlock(Services& services) {
    return blocking([&services] { return services.secrets->unlock(); });
}

Result<std::vector<std::string>, CommandError> stt_models(Services& services, providers::SttProviderId provider) {
    // Keys belong to groups, not to providers, so the provider is mapped to its group first.
    KELMOR_ASSIGN_OR_RETURN(const auto key, stored_key(services, secrets::key_group(provider)));
    KELMOR_ASSIGN_OR_RETURN(auto models, services.stt.models(provider, key));
    return models;
}

Result<void, CommandError> key_page_open(KeyGroup group) {
    auto opened = platform::open_uri(key_page_url(group));
    // The opener's failure reaches the page as text inside the task error.
    if (!opened) return tl::unexpected(CommandError(CommandError::Task{opened.error().message()}));
    return {};
}

}  // namespace kelmor::desktop::commands
