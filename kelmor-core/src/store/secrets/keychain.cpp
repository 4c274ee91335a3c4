#include "store/secrets/keychain.h"

#include "base/report.h"
#include "base/runtime.h"

#include <kelmor/version.h>

// With SECRET_API_SUBJECT_TO_CHANGE (set by the build): the D-Bus path calls,
// which give each call its own bound and each prompt its own wait.
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
        default: return false;
    }
}

std::string seconds_text(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    if (ms % 1000 != 0) return std::to_string(ms) + " ms";
    const auto s = ms / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

SecretError map_error(const GError* error) {
    const std::string text = error->message ? error->message : "unknown failure";
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return SecretError::keyring(SecretError::Cause::Locked);
            case SECRET_ERROR_PROTOCOL:
            case SECRET_ERROR_INVALID_FILE_FORMAT: return SecretError::refused(std::string(kUnexpectedFormat));
            default: return SecretError::refused(text);
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        if (is_transport_failure(error->code)) return SecretError::unavailable(text);
        if (error->code == G_DBUS_ERROR_INVALID_SIGNATURE) return SecretError::refused(std::string(kUnexpectedFormat));
        return SecretError::refused(text);
    }
    if (error->domain == G_IO_ERROR) {
        // An error the service named but GLib does not know: the service's own refusal.
        if (error->code == G_IO_ERROR_DBUS_ERROR) return SecretError::refused(text);
        // The bus connection itself failed (closed, refused, no address).
        if (error->code == G_IO_ERROR_INVALID_DATA) return SecretError::refused(std::string(kUnexpectedFormat));
        if (error->code == G_IO_ERROR_INVALID_ARGUMENT) return SecretError::refused(text);
        return SecretError::unavailable(text);
    }
    return SecretError::refused(text);
}

std::string no_answer_within(std::chrono::milliseconds wait) {
    return "the keyring did not answer within " + seconds_text(wait);
}

std::string prompt_unanswered_within(std::chrono::milliseconds wait) {
    return "the keyring's prompt was not answered within " + seconds_text(wait);
}

}  // namespace keychain

namespace {

using Cause = SecretError::Cause;

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNoObject = "/";

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using Paths = std::vector<std::string>;

// Wipes a copy of a secret before its memory goes back.
void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Cancels a GCancellable when its time is up, from a thread of its own.
class Watchdog {
public:
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds wait)
        : thread_([done = done_, cancellable, wait] {
              if (!done.wait_for(wait)) g_cancellable_cancel(cancellable);
          }) {}
    ~Watchdog() {
        done_.cancel();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    runtime::CancelToken done_;  // the call ended in time
    std::thread thread_;
};

// The process's one connection and session. A set-up that fails is final
// until the program is started again; one that only ran out of time (a
// service still starting) is tried again by the next call.
Result<SecretService*, SecretError> service(std::chrono::milliseconds wait) {
    static std::mutex mutex;
    static SecretService* connection = nullptr;
    static bool failed = false;
    std::lock_guard lock(mutex);
    if (connection) return connection;
    if (failed) return unexpected(SecretError::unavailable(std::string(kNoDefaultStore)));

    std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
    GError* raw = nullptr;
    {
        Watchdog watchdog(cancellable.get(), wait);
        connection = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              cancellable.get(), &raw);
    }
    ErrorPtr error(raw);
    if (connection) return connection;
    if (g_cancellable_is_cancelled(cancellable.get())) {
        report("the Secret Service did not answer in time; trying again at the next use");
        return unexpected(SecretError::unavailable(keychain::no_answer_within(wait)));
    }
    report("could not reach the Secret Service: " + std::string(error ? error->message : "no reason given"));
    failed = true;
    return unexpected(SecretError::unavailable(std::string(kNoDefaultStore)));
}

enum class Wait : uint8_t { call, prompt };
enum class Unlock : bool { no, yes };

struct Found {
    Paths unlocked;
    Paths locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
};

struct PromptEnd {
    bool dismissed;
    VariantPtr result;
};

struct Collection {
    std::string path;
    bool locked;
};

Paths paths_of(GVariant* array) {
    Paths out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
    return out;
}

GVariant* path_array(const Paths& paths) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& p : paths) g_variant_builder_add(&builder, "o", p.c_str());
    return g_variant_builder_end(&builder);
}

bool contains(const Paths& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// One operation's conversation with the Secret Service: every call waits at
// most its bound, and each prompt waits on a main context of its own.
class Conversation {
public:
    Conversation(SecretService* service, const KeychainWaits& waits)
        : service_(service),
          bus_(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))),
          name_(g_dbus_proxy_get_name(G_DBUS_PROXY(service))),
          waits_(waits) {}

    Result<VariantPtr, SecretError> call(const std::string& path, const char* interface, const char* method,
                                         GVariant* args, const char* reply_type, Wait wait) const {
        const auto bound = wait == Wait::call ? waits_.call : waits_.prompt;
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, name_, path.c_str(), interface, method, args,
                                                      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(bound.count()), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                return unexpected(SecretError::unavailable(keychain::no_answer_within(bound)));
            g_dbus_error_strip_remote_error(error.get());
            return unexpected(keychain::map_error(error.get()));
        }
        return VariantPtr(reply);
    }

    Result<VariantPtr, SecretError> property(const std::string& path, const char* interface, const char* name) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(path, kPropertiesInterface, "Get",
                                                       g_variant_new("(ss)", interface, name), "(v)", Wait::call));
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    }

    Result<bool, SecretError> locked(const std::string& path, const char* interface) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr value, property(path, interface, "Locked"));
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
            return unexpected(SecretError::refused(std::string(kUnexpectedFormat)));
        return g_variant_get_boolean(value.get()) != FALSE;
    }

    // The collection new entries go to. A service with no default collection
    // (KeePassXC with no database open) is unavailable, never empty.
    Result<Collection, SecretError> default_collection(Unlock unlock) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(kServicePath, kServiceInterface, "ReadAlias",
                                                       g_variant_new("(s)", "default"), "(o)", Wait::call));
        const char* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        if (std::strcmp(path, kNoObject) == 0) return unexpected(SecretError::keyring(Cause::NoKeyringOpen));
        Collection c{path, false};
        KELMOR_ASSIGN_OR_RETURN(c.locked, locked(c.path, kCollectionInterface));
        if (c.locked && unlock == Unlock::yes) {
            KELMOR_TRY(this->unlock({c.path}));
            KELMOR_ASSIGN_OR_RETURN(c.locked, locked(c.path, kCollectionInterface));
            if (c.locked) return unexpected(SecretError::keyring(Cause::Locked));
        }
        return c;
    }

    // Why an object stayed out of reach: its collection is locked, or the
    // keyring refused this program access.
    SecretError refusal(const Collection& collection) const {
        auto still_locked = locked(collection.path, kCollectionInterface);
        if (!still_locked) return std::move(still_locked).error();
        return SecretError::keyring(*still_locked ? Cause::Locked : Cause::AccessRefused);
    }

    // The keyring's name for messages: its label, else its path.
    std::string keyring_name(const Collection& collection) const {
        auto label = property(collection.path, kCollectionInterface, "Label");
        if (label && g_variant_is_of_type(label->get(), G_VARIANT_TYPE_STRING)) {
            const char* text = g_variant_get_string(label->get(), nullptr);
            if (text && *text) return text;
        }
        return collection.path;
    }

    // The objects that are unlocked afterwards; a dismissed prompt unlocks nothing.
    Result<Paths, SecretError> unlock(const Paths& objects) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply,
                                call(kServicePath, kServiceInterface, "Unlock",
                                     g_variant_new("(@ao)", path_array(objects)), "(aoo)", Wait::call));
        VariantPtr unlocked_now(g_variant_get_child_value(reply.get(), 0));
        Paths unlocked = paths_of(unlocked_now.get());
        const char* prompt_path = nullptr;
        g_variant_get_child(reply.get(), 1, "&o", &prompt_path);
        if (std::strcmp(prompt_path, kNoObject) == 0) return unlocked;
        KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path));
        if (end.dismissed) return Paths{};
        if (end.result && g_variant_is_of_type(end.result.get(), G_VARIANT_TYPE("ao"))) {
            for (auto& p : paths_of(end.result.get()))
                if (!contains(unlocked, p)) unlocked.push_back(std::move(p));
        }
        return unlocked;
    }

    // Shows the prompt and waits for the user's answer, at most the prompt
    // bound; a prompt left unanswered is dismissed, so no dialog outlives the call.
    Result<PromptEnd, SecretError> prompt(const std::string& path) const {
        struct Outcome {
            bool completed = false;
            bool timed_out = false;
            bool dismissed = false;
            GVariant* result = nullptr;
        } state;
        std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
        g_main_context_push_thread_default(context.get());
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_, name_, kPromptInterface, "Completed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
                auto* s = static_cast<Outcome*>(data);
                if (s->completed || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
                gboolean dismissed = FALSE;
                g_variant_get(params, "(bv)", &dismissed, &s->result);
                s->dismissed = dismissed != FALSE;
                s->completed = true;
            },
            &state, nullptr);

        auto shown = call(path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), "()", Wait::call);
        if (shown) {
            GSource* timer = g_timeout_source_new(static_cast<guint>(waits_.prompt.count()));
            g_source_set_callback(
                timer,
                [](gpointer data) {
                    static_cast<Outcome*>(data)->timed_out = true;
                    return G_SOURCE_REMOVE;
                },
                &state, nullptr);
            g_source_attach(timer, context.get());
            while (!state.completed && !state.timed_out) g_main_context_iteration(context.get(), TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context.get());

        VariantPtr result(state.result);
        if (!shown) return unexpected(std::move(shown).error());
        if (!state.completed) {
            ignore_error(call(path, kPromptInterface, "Dismiss", nullptr, "()", Wait::call),
                         "the time-out is what the caller hears about");
            return unexpected(SecretError::unavailable(keychain::prompt_unanswered_within(waits_.prompt)));
        }
        return PromptEnd{state.dismissed, std::move(result)};
    }

    // A service may hold a search until the user unlocks its database
    // (KeePassXC's "unlock before search"), so it gets the prompt bound.
    Result<Found, SecretError> search(GVariant* attributes) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(kServicePath, kServiceInterface, "SearchItems",
                                                       g_variant_new("(@a{ss})", attributes), "(aoao)", Wait::prompt));
        VariantPtr unlocked(g_variant_get_child_value(reply.get(), 0));
        VariantPtr locked(g_variant_get_child_value(reply.get(), 1));
        return Found{paths_of(unlocked.get()), paths_of(locked.get())};
    }

    // The item's secret, or nothing when the service left it out of its
    // answer (a refused read).
    Result<std::optional<std::vector<uint8_t>>, SecretError> read(const std::string& item) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(kServicePath, kServiceInterface, "GetSecrets",
                                                       g_variant_new("(@ao@o)", path_array({item}),
                                                                     g_variant_new_object_path(session_path())),
                                                       "(a{o(oayays)})", Wait::call));
        VariantPtr secrets(g_variant_get_child_value(reply.get(), 0));
        VariantPtr encoded(g_variant_lookup_value(secrets.get(), item.c_str(), G_VARIANT_TYPE("(oayays)")));
        if (!encoded) return std::nullopt;
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_service_decode_dbus_secret(service_, encoded.get()));
        if (!value) return unexpected(SecretError::refused(std::string(kUnexpectedFormat)));
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(value.get(), &length));
        return std::vector<uint8_t>(bytes, bytes + length);
    }

    // Reads the entry: nothing only when the keyring is open, unlocked and
    // holds no such entry.
    Result<std::optional<std::vector<uint8_t>>, SecretError> lookup(const Collection& collection,
                                                                    GVariant* attributes) const {
        KELMOR_ASSIGN_OR_RETURN(Found found, search(attributes));
        if (found.empty()) {
            if (collection.locked) return unexpected(SecretError::keyring(Cause::Locked));
            return std::nullopt;
        }
        std::string item;
        if (!found.unlocked.empty()) {
            item = found.unlocked.front();
        } else {
            item = found.locked.front();
            KELMOR_ASSIGN_OR_RETURN(Paths unlocked, unlock({item}));
            if (!contains(unlocked, item)) return unexpected(refusal(collection));
        }
        KELMOR_ASSIGN_OR_RETURN(auto secret, read(item));
        if (!secret) return unexpected(refusal(collection));
        return secret;
    }

    Result<void, SecretError> create(const Collection& collection, GVariant* attributes, const std::string& label,
                                     std::span<const uint8_t> bytes) const {
        const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(data, static_cast<gssize>(bytes.size()), "application/octet-stream"));
        GVariant* encoded = secret_service_encode_dbus_secret(service_, value.get());
        if (!encoded) return unexpected(SecretError::refused("the secret could not be encoded for the keyring"));
        const VariantPtr secret(g_variant_take_ref(encoded));
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes);
        KELMOR_ASSIGN_OR_RETURN(
            VariantPtr reply,
            call(collection.path, kCollectionInterface, "CreateItem",
                 g_variant_new("(a{sv}@(oayays)b)", &properties, secret.get(), TRUE), "(oo)", Wait::call));
        const char* prompt_path = nullptr;
        g_variant_get_child(reply.get(), 1, "&o", &prompt_path);
        if (std::strcmp(prompt_path, kNoObject) != 0) {
            KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path));
            if (end.dismissed) return unexpected(refusal(collection));
        }
        return {};
    }

    // Deletes every item found; an item that asks for a prompt the user
    // dismisses stays, and so does the error.
    Result<void, SecretError> delete_all(const Collection& collection, const Found& found) const {
        Paths items = found.unlocked;
        items.insert(items.end(), found.locked.begin(), found.locked.end());
        for (const auto& item : items) {
            KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(item, kItemInterface, "Delete", nullptr, "(o)", Wait::call));
            const char* prompt_path = nullptr;
            g_variant_get(reply.get(), "(&o)", &prompt_path);
            if (std::strcmp(prompt_path, kNoObject) == 0) continue;
            KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path));
            if (end.dismissed) return unexpected(refusal(collection));
        }
        return {};
    }

private:
    const char* session_path() const {
        const char* path = secret_service_get_session_dbus_path(service_);
        return path ? path : kNoObject;
    }

    SecretService* service_;
    GDBusConnection* bus_;
    const char* name_;
    KeychainWaits waits_;
};

// The attributes that address one entry. Items this program files also carry
// libsecret's schema attribute, as the entries of earlier versions do.
class Entry {
public:
    Entry(const std::string& service, const SecretName& name) : service_(service), account_(name.account()) {}

    VariantPtr search() const { return build(false); }
    VariantPtr filed() const { return build(true); }
    std::string label() const { return account_ + " (" + service_ + ")"; }

private:
    VariantPtr build(bool with_schema) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "service", service_.c_str());
        g_variant_builder_add(&b, "{ss}", "account", account_.c_str());
        if (with_schema) g_variant_builder_add(&b, "{ss}", "xdg:schema", kAppId);
        return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&b)));
    }

    const std::string& service_;
    std::string account_;
};

}  // namespace

Result<std::optional<std::vector<uint8_t>>, SecretError> KeychainStore::get(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service(waits_.prompt));
    const Conversation talk(s, waits_);
    const Entry entry(service_, name);
    KELMOR_ASSIGN_OR_RETURN(const Collection collection, talk.default_collection(Unlock::yes));
    return talk.lookup(collection, entry.search().get());
}

Result<void, SecretError> KeychainStore::set(const SecretName& name, std::span<const uint8_t> bytes) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service(waits_.prompt));
    const Conversation talk(s, waits_);
    const Entry entry(service_, name);
    KELMOR_ASSIGN_OR_RETURN(const Collection collection, talk.default_collection(Unlock::yes));
    KELMOR_TRY(talk.create(collection, entry.filed().get(), entry.label(), bytes));
    // A service may answer success for a write it never made (a dismissed
    // dialog, a database that went away): only what reads back counts.
    KELMOR_ASSIGN_OR_RETURN(auto stored, talk.lookup(collection, entry.search().get()));
    const bool kept = stored && std::equal(stored->begin(), stored->end(), bytes.begin(), bytes.end());
    if (stored) wipe(*stored);
    if (!kept)
        return unexpected(
            SecretError::refused("the keyring \"" + talk.keyring_name(collection) + "\" did not keep the entry"));
    return {};
}

Result<void, SecretError> KeychainStore::remove(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service(waits_.prompt));
    const Conversation talk(s, waits_);
    const Entry entry(service_, name);
    KELMOR_ASSIGN_OR_RETURN(const Collection collection, talk.default_collection(Unlock::yes));
    KELMOR_ASSIGN_OR_RETURN(const Found found, talk.search(entry.search().get()));
    if (found.empty()) return {};
    KELMOR_TRY(talk.delete_all(collection, found));
    KELMOR_ASSIGN_OR_RETURN(const Found left, talk.search(entry.search().get()));
    if (!left.empty())
        return unexpected(
            SecretError::refused("the keyring \"" + talk.keyring_name(collection) + "\" still holds the entry"));
    return {};
}

Result<bool, SecretError> KeychainStore::exists(const SecretName& name) {
    KELMOR_ASSIGN_OR_RETURN(SecretService * s, service(waits_.prompt));
    const Conversation talk(s, waits_);
    const Entry entry(service_, name);
    // No unlocking and no secret read: a locked item is found all the same.
    KELMOR_ASSIGN_OR_RETURN(const Collection collection, talk.default_collection(Unlock::no));
    KELMOR_ASSIGN_OR_RETURN(const Found found, talk.search(entry.search().get()));
    if (!found.empty()) return true;
    if (collection.locked) return unexpected(SecretError::keyring(Cause::Locked));
    return false;
}

}  // namespace kelmor::secrets
