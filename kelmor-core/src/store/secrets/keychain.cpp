#include "store/secrets/keychain.h"

#include "base/report.h"

#include <kelmor/version.h>

#include <libsecret/secret.h>

#include <memory>

namespace kelmor::secrets {

namespace keychain {

namespace {

bool is_transport_failure(int code) {
    switch (code) {
        case G_DBUS_ERROR_NO_MEMORY:
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_IO_ERROR:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_LIMITS_EXCEEDED:
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

}  // namespace

SecretError map_error(const GError* error) {
    const std::string text = error->message ? error->message : "unknown failure";
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return SecretError::unavailable(std::string(kKeyringLocked));
            case SECRET_ERROR_PROTOCOL:
            case SECRET_ERROR_INVALID_FILE_FORMAT: return SecretError::refused(std::string(kUnexpectedFormat));
            default: return SecretError::refused(text);
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        if (is_transport_failure(error->code)) return SecretError::unavailable(text);
        if (error->code == G_DBUS_ERROR_INVALID_SIGNATURE)
            return SecretError::refused(std::string(kUnexpectedFormat));
        return SecretError::refused(text);
    }
    if (error->domain == G_IO_ERROR) {
        // The bus connection itself failed (closed, refused, no address).
        if (error->code == G_IO_ERROR_INVALID_DATA) return SecretError::refused(std::string(kUnexpectedFormat));
        if (error->code == G_IO_ERROR_INVALID_ARGUMENT) return SecretError::refused(text);
        return SecretError::unavailable(text);
    }
    return SecretError::refused(text);
}

}  // namespace keychain

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = kAppId;
        // The pair (service, account) alone addresses an entry, whichever
        // program filed it.
        x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// The process's one connection; the set-up is attempted once, and its
// failure is final until the program is started again.
SecretService* shared_service() {
    static SecretService* const connection = [] {
        GError* raw = nullptr;
        SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        ErrorPtr error(raw);
        if (!s) report("could not reach the Secret Service: " + std::string(error ? error->message : "no reason given"));
        return s;
    }();
    return connection;
}

Result<SecretService*, SecretError> service() {
    if (SecretService* s = shared_service()) return s;
    return unexpected(SecretError::unavailable(std::string(kNoDefaultStore)));
}

// The attributes of one entry: a fresh handle for every operation.
class Entry {
public:
    Entry(const std::string& service, const SecretName& name)
        : account_(name.account()), attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(attributes_.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes_.get(), const_cast<char*>("account"), account_.data());
    }
    GHashTable* attributes() const { return attributes_.get(); }
    const std::string& account() const { return account_; }

private:
    std::string account_;
    std::unique_ptr<GHashTable, HashTableUnref> attributes_;
};

// Searches in a locked collection come back empty and without an error; an
// empty answer is trusted only once the default collection is known to be
// unlocked, so a locked keyring never reads as a missing key.
Result<void, SecretError> refuse_if_locked(SecretService* s) {
    GError* raw = nullptr;
    std::unique_ptr<SecretCollection, ObjectUnref> collection(
        secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return unexpected(keychain::map_error(error.get()));
    if (collection && secret_collection_get_locked(collection.get()))
        return unexpected(SecretError::unavailable(std::string(kKeyringLocked)));
    return {};
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>, SecretError> KeychainStore::get(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service());
    const Entry entry(service_, name);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_service_lookup_sync(s, schema(), entry.attributes(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return unexpected(keychain::map_error(error.get()));
    if (!value) {
        KELMOR_TRY(refuse_if_locked(s));
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

Result<void, SecretError> KeychainStore::set(const SecretName& name, std::span<const uint8_t> bytes) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service());
    const Entry entry(service_, name);
    const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(data, static_cast<gssize>(bytes.size()), "application/octet-stream"));
    const std::string label = entry.account() + " (" + service_ + ")";
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(s, schema(), entry.attributes(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return unexpected(keychain::map_error(error.get()));
    if (!stored) return unexpected(SecretError::refused("the entry was not stored"));
    return {};
}

Result<void, SecretError> KeychainStore::remove(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service());
    const Entry entry(service_, name);
    GError* raw = nullptr;
    const gboolean removed = secret_service_clear_sync(s, schema(), entry.attributes(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return unexpected(keychain::map_error(error.get()));
    // Nothing removed: fine when the entry is absent, not when it is hidden
    // behind a locked keyring.
    if (!removed) KELMOR_TRY(refuse_if_locked(s));
    return {};
}

Result<bool, SecretError> KeychainStore::exists(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service());
    const Entry entry(service_, name);
    GError* raw = nullptr;
    // No SECRET_SEARCH_LOAD_SECRETS: the items are found, their secrets stay put.
    GList* items = secret_service_search_sync(s, schema(), entry.attributes(), SECRET_SEARCH_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (error) return unexpected(keychain::map_error(error.get()));
    if (!found) KELMOR_TRY(refuse_if_locked(s));
    return found;
}

}  // namespace kelmor::secrets
