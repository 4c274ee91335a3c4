#include "store/secrets/keychain.h"

#include "base/report.h"
#include "base/runtime.h"

#include <kelmor/version.h>

// With SECRET_API_SUBJECT_TO_CHANGE (set by the build): the D-Bus path calls,
// which give each call its own bound and each prompt its own wait.
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

bool went_away(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_UNKNOWN_OBJECT: return true;
            default: break;
        }
    }
    if (g_dbus_error_is_remote_error(error)) {
        std::unique_ptr<char, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), &g_free);
        if (name && std::strcmp(name.get(), "org.freedesktop.Secret.Error.NoSession") == 0) return true;
    }
    // Services word a session they no longer know in their own way: GNOME
    // Keyring "The session does not exist", KWallet "Can't find session …";
    // KeePassXC started again answers an old session with an empty error.
    std::string text = error->message ? error->message : "";
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool about_session = text.find("session") != std::string::npos &&
                               (text.find("not exist") != std::string::npos || text.find("find") != std::string::npos ||
                                text.find("no such") != std::string::npos);
    return about_session || text.find("error return with empty body") != std::string::npos;
}

std::string no_answer_within(std::chrono::milliseconds wait) {
    return "the keyring did not answer within " + seconds_text(wait);
}

std::string prompt_unanswered_within(std::chrono::milliseconds wait) {
    return "the keyring's prompt was not answered within " + seconds_text(wait);
}

std::string_view PromptShown::name() const {
    switch (kind) {
        case SecretError::Prompt::Create: return "create";
        case SecretError::Prompt::Access: return "access";
        case SecretError::Prompt::Unlock: break;
    }
    return keyring == SecretError::Keyring::KeePassXc ? "unlockKeePassXc" : "unlock";
}

}  // namespace keychain

namespace {

using Cause = SecretError::Cause;
using Keyring = SecretError::Keyring;
using Asks = SecretError::Prompt;
using keychain::PromptShown;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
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
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using ServicePtr = std::shared_ptr<SecretService>;
using Paths = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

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

// A prompt shown to the user, and the Completed signal it ends with. Its
// subscription delivers to a main context of its own, which whoever waits
// for the prompt runs, one thread at a time.
class ShownPrompt {
public:
    ShownPrompt(GDBusConnection* bus, const char* sender, std::string path, PromptShown what)
        : what(what),
          bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          path_(std::move(path)),
          context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_.get());
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, sender, kPromptInterface, "Completed", path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
                auto* self = static_cast<ShownPrompt*>(data);
                if (self->completed_ || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
                gboolean dismissed = FALSE;
                GVariant* result = nullptr;
                g_variant_get(params, "(bv)", &dismissed, &result);
                self->result_.reset(result);
                self->dismissed_ = dismissed != FALSE;
                self->completed_ = true;
            },
            this, nullptr);
        g_main_context_pop_thread_default(context_.get());
    }
    ~ShownPrompt() {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_object_unref(bus_);
    }
    ShownPrompt(const ShownPrompt&) = delete;
    ShownPrompt& operator=(const ShownPrompt&) = delete;

    const std::string& path() const { return path_; }
    std::timed_mutex& turn() { return turn_; }

    // Runs the prompt's context until Completed came or the wait is over;
    // whether it came. Called with turn() held.
    bool await(std::chrono::milliseconds wait) {
        if (completed_) return true;
        if (wait.count() <= 0) {
            while (!completed_ && g_main_context_iteration(context_.get(), FALSE)) {
            }
            return completed_;
        }
        bool timed_out = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timer, context_.get());
        while (!completed_ && !timed_out) g_main_context_iteration(context_.get(), TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return completed_;
    }

    bool dismissed() const { return dismissed_; }
    VariantPtr take_result() { return std::move(result_); }

    const PromptShown what;

private:
    GDBusConnection* bus_;
    std::string path_;
    ContextPtr context_;
    guint subscription_ = 0;
    std::timed_mutex turn_;
    bool completed_ = false;
    bool dismissed_ = false;
    VariantPtr result_;
};

// The process's connection and session, and a prompt the user was shown and
// has not answered yet. Never destroyed: calls may still run as the process ends.
struct Link {
    std::mutex mutex;
    std::condition_variable settled;                                 // a set-up ended
    ServicePtr service;                                              // guarded by mutex
    bool setting_up = false;                                         // guarded by mutex
    uint64_t set_ups = 0;                                            // set-ups ended; guarded by mutex
    std::optional<SecretError> set_up_failed;                        // the last one's failure; guarded by mutex
    bool unreachable_told = false;                                   // guarded by mutex
    std::shared_ptr<ShownPrompt> open_prompt;                        // guarded by mutex
    std::function<void(std::optional<PromptShown>)> prompt_watcher;  // guarded by mutex
};

Link& link() {
    static Link* const instance = new Link;
    return *instance;
}

void tell_prompt(std::optional<PromptShown> shown) {
    std::function<void(std::optional<PromptShown>)> watcher;
    {
        std::lock_guard lock(link().mutex);
        watcher = link().prompt_watcher;
    }
    if (watcher) watcher(shown);
}

// The process's connection and session, set up by the first call that needs
// one. A set-up that fails is tried again by the next call, so a keyring
// started or restarted while the program runs is reached; the failure is
// told once until a set-up succeeds again. One call at a time sets up, with
// the lock free meanwhile: a call that comes while one runs waits for its
// outcome at most its own bound, so a hung service holds nobody longer.
Result<ServicePtr, SecretError> connection(std::chrono::milliseconds wait) {
    Link& l = link();
    std::unique_lock lock(l.mutex);
    if (l.service) return l.service;
    if (l.setting_up) {
        const uint64_t under_way = l.set_ups;
        if (!l.settled.wait_for(lock, wait, [&] { return l.service || l.set_ups != under_way; }))
            return unexpected(SecretError::unavailable(keychain::no_answer_within(wait), Cause::NoAnswer));
        if (l.service) return l.service;
        if (l.set_up_failed) return unexpected(*l.set_up_failed);
    }
    l.setting_up = true;
    lock.unlock();

    std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
    GError* raw = nullptr;
    SecretService* opened = nullptr;
    {
        Watchdog watchdog(cancellable.get(), wait);
        opened = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable.get(),
                                          &raw);
    }
    ErrorPtr error(raw);
    const bool timed_out = !opened && g_cancellable_is_cancelled(cancellable.get());
    lock.lock();
    const auto settle = [&] {
        l.setting_up = false;
        ++l.set_ups;
        l.settled.notify_all();
    };
    if (opened) {
        if (l.unreachable_told) report("reached the Secret Service again");
        l.unreachable_told = false;
        l.service = ServicePtr(opened, ObjectUnref{});
        l.set_up_failed.reset();
        settle();
        return l.service;
    }
    if (!l.unreachable_told) {
        report(timed_out
                   ? "the Secret Service did not answer in time; trying again at the next use"
                   : "could not reach the Secret Service: " + std::string(error ? error->message : "no reason given"));
        l.unreachable_told = true;
    }
    l.set_up_failed = timed_out ? SecretError::unavailable(keychain::no_answer_within(wait), Cause::NoAnswer)
                                : SecretError::unavailable(std::string(kNoDefaultStore));
    settle();
    return unexpected(*l.set_up_failed);
}

// Lets the next call set up a new connection and session, unless another
// thread has done so already.
void reconnect(const ServicePtr& gone) {
    Link& l = link();
    std::lock_guard lock(l.mutex);
    if (l.service != gone) return;
    l.service.reset();
    l.open_prompt.reset();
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
    // Whether the item lies in this collection: services file items below it.
    bool holds(const std::string& item) const {
        return item.size() > path.size() && item.compare(0, path.size(), path) == 0 && item[path.size()] == '/';
    }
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

    // Whether a call failed because the service or its session is gone.
    bool lost() const { return lost_; }

    Result<VariantPtr, SecretError> call(const std::string& path, const char* interface, const char* method,
                                         GVariant* args, const char* reply_type, Wait wait,
                                         const char* destination = nullptr) const {
        const auto bound = wait == Wait::call ? waits_.call : waits_.prompt;
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, destination ? destination : name_, path.c_str(), interface,
                                                      method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(bound.count()), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                return unexpected(SecretError::unavailable(keychain::no_answer_within(bound), Cause::NoAnswer));
            if (!destination && keychain::went_away(error.get())) lost_ = true;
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

    // The collection new entries go to, unlocked first when asked to, or
    // nothing when the service has none (KeePassXC with no database open, a
    // GNOME Keyring without a login keyring).
    Result<std::optional<Collection>, SecretError> default_collection(Unlock unlock) const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(kServicePath, kServiceInterface, "ReadAlias",
                                                       g_variant_new("(s)", "default"), "(o)", Wait::call));
        const char* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        if (std::strcmp(path, kNoObject) == 0) return std::optional<Collection>();
        Collection c{path, false};
        KELMOR_ASSIGN_OR_RETURN(c.locked, locked(c.path, kCollectionInterface));
        if (c.locked && unlock == Unlock::yes) {
            KELMOR_TRY(this->unlock({c.path}, kCollectionInterface));
            KELMOR_ASSIGN_OR_RETURN(c.locked, locked(c.path, kCollectionInterface));
            if (c.locked) return unexpected(SecretError::keyring(Cause::Locked));
        }
        return std::optional<Collection>(std::move(c));
    }

    // The default collection a write goes to. Where there is none, the service
    // is asked to make one under the alias "default", as Secret Service
    // clients do (GNOME Keyring asks for the new keyring's password, KWallet
    // offers to create a wallet); KeePassXC is not, since its user has a
    // database to open rather than a new one to make.
    Result<Collection, SecretError> home_for_writing() const {
        KELMOR_ASSIGN_OR_RETURN(std::optional<Collection> home, default_collection(Unlock::yes));
        if (home) return std::move(*home);
        const Keyring running = which_keyring();
        if (running == Keyring::KeePassXc || WithoutPrompts::active()) return unexpected(SecretError::closed(running));
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Default keyring"));
        auto reply = call(kServicePath, kServiceInterface, "CreateCollection",
                          g_variant_new("(a{sv}s)", &properties, "default"), "(oo)", Wait::call);
        if (!reply) {
            if (lost_) return unexpected(std::move(reply).error());
            return unexpected(SecretError::closed(running));
        }
        const char* made = nullptr;
        const char* prompt_path = nullptr;
        g_variant_get(reply->get(), "(&o&o)", &made, &prompt_path);
        std::string path = made;
        if (std::strcmp(prompt_path, kNoObject) != 0) {
            KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path, Cause::NoKeyringOpen, Asks::Create));
            if (end.dismissed) return unexpected(SecretError::closed(running));
            if (end.result && g_variant_is_of_type(end.result.get(), G_VARIANT_TYPE_OBJECT_PATH))
                path = g_variant_get_string(end.result.get(), nullptr);
        }
        if (path == kNoObject) return unexpected(SecretError::closed(running));
        KELMOR_ASSIGN_OR_RETURN(std::optional<Collection> now, default_collection(Unlock::yes));
        if (!now) return unexpected(SecretError::closed(running));
        return std::move(*now);
    }

    // Whether the service shows any collection at all; KeePassXC with no
    // database open shows none, and holds a search until one is opened.
    Result<bool, SecretError> any_collection() const {
        KELMOR_ASSIGN_OR_RETURN(VariantPtr value, property(kServicePath, kServiceInterface, "Collections"));
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("ao")))
            return unexpected(SecretError::refused(std::string(kUnexpectedFormat)));
        return g_variant_n_children(value.get()) > 0;
    }

    // The items filed under the attributes in every collection; none, as an
    // error, where the service has no collection at all.
    Result<Found, SecretError> search_all(GVariant* attributes, const std::optional<Collection>& home) const {
        if (!home) {
            KELMOR_ASSIGN_OR_RETURN(const bool any, any_collection());
            if (!any) return unexpected(closed());
        }
        if (home && home->locked) return search_locked(attributes);
        return search(attributes);
    }

    // KeePassXC's "unlock before search" holds a search of a locked database
    // behind its own unlock dialog, with no prompt object: the page is told
    // so, and a search that outlasts the bound waits on that dialog.
    Result<Found, SecretError> search_locked(GVariant* attributes) const {
        if (which_keyring() != Keyring::KeePassXc) return search(attributes);
        const PromptShown dialog{Asks::Unlock, Keyring::KeePassXc};
        const bool quiet = WithoutPrompts::active();
        if (!quiet) tell_prompt(dialog);
        auto found = search(attributes);
        if (!quiet) tell_prompt(std::nullopt);
        if (!found && found.error().cause() == Cause::NoAnswer) return unexpected(unanswered(dialog));
        return found;
    }

    // Which service answers on the bus, by the name it also owns: the advice
    // for a missing keyring depends on it.
    struct Running {
        Keyring keyring = Keyring::Unknown;
        const char* name = nullptr;  // the name it owns besides the Secret Service's
    };
    Running running() const {
        const auto owner = [this](const char* name) -> std::string {
            auto reply = call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                              g_variant_new("(s)", name), "(s)", Wait::call, "org.freedesktop.DBus");
            if (!reply) return {};
            const char* unique = nullptr;
            g_variant_get(reply->get(), "(&s)", &unique);
            return unique;
        };
        const std::string secrets = owner(kSecretsName);
        if (secrets.empty()) return {};
        static constexpr std::array<std::pair<const char*, Keyring>, 5> kNames = {{
            {"org.gnome.keyring", Keyring::GnomeKeyring},
            {"org.keepassxc.KeePassXC.MainWindow", Keyring::KeePassXc},
            {"org.kde.kwalletd6", Keyring::KWallet},
            {"org.kde.kwalletd5", Keyring::KWallet},
            {"org.kde.kwalletd", Keyring::KWallet},
        }};
        for (const auto& [name, keyring] : kNames)
            if (owner(name) == secrets) return {keyring, name};
        return {};
    }
    Keyring which_keyring() const { return running().keyring; }

    // KWallet writes a wallet's file some seconds after a change, so an entry
    // made just before the session ended came back old or empty. Its own
    // interface (on its name, path "/modules/kwalletd5" and the like) writes
    // the wallet now; a write that cannot be made to reach the disk so is
    // taken back. Elsewhere nothing to do.
    Result<void, SecretError> write_out(const Collection& home, const std::string& item) const {
        const Running service = running();
        if (service.keyring != Keyring::KWallet) return {};
        constexpr const char* kInterface = "org.kde.KWallet";
        constexpr const char* kAppName = "Kelmor";
        const std::string daemon = service.name;
        const std::string path = "/modules/" + daemon.substr(daemon.rfind('.') + 1);
        const std::string wallet = keyring_name(home);
        const auto taken_back = [&](const std::string& why) -> Result<void, SecretError> {
            if (auto gone = call(item, kItemInterface, "Delete", nullptr, "(o)", Wait::call); !gone)
                report("could not take back an entry the wallet did not write: " + gone.error().detail());
            return unexpected(SecretError::refused("the wallet \"" + wallet + "\" was not written to disk: " + why));
        };
        // Only a wallet that exists: opening another one would create it.
        auto listed = call(path, kInterface, "wallets", nullptr, "(as)", Wait::call, daemon.c_str());
        if (!listed) return taken_back(listed.error().detail());
        bool known = false;
        GVariantIter iter;
        VariantPtr names(g_variant_get_child_value(listed->get(), 0));
        g_variant_iter_init(&iter, names.get());
        const char* name = nullptr;
        while (g_variant_iter_next(&iter, "&s", &name)) known = known || wallet == name;
        if (!known) return taken_back("no wallet has that name");
        // Opening a wallet another program uses may ask the user to allow it.
        auto opened = call(path, kInterface, "open", g_variant_new("(sxs)", wallet.c_str(), gint64{0}, kAppName), "(i)",
                           WithoutPrompts::active() ? Wait::call : Wait::prompt, daemon.c_str());
        if (!opened) return taken_back(opened.error().detail());
        gint32 handle = -1;
        g_variant_get(opened->get(), "(i)", &handle);
        if (handle < 0) return taken_back("the wallet refused this program");
        // "sync" has no answer; the call after it is answered once the
        // daemon has taken it in.
        GDBusMessage* sync = g_dbus_message_new_method_call(daemon.c_str(), path.c_str(), kInterface, "sync");
        g_dbus_message_set_body(sync, g_variant_new("(is)", handle, kAppName));
        g_dbus_message_set_flags(sync, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        GError* raw = nullptr;
        const bool sent = g_dbus_connection_send_message(bus_, sync, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw);
        g_object_unref(sync);
        ErrorPtr error(raw);
        if (!sent) return taken_back(error ? error->message : "the request was not sent");
        if (auto after = call(path, kInterface, "isOpen", g_variant_new("(i)", handle), "(b)", Wait::call,
                              daemon.c_str());
            !after)
            return taken_back(after.error().detail());
        return {};
    }

    // The error for a service with no default collection.
    SecretError closed() const { return SecretError::closed(which_keyring()); }

    // Why an item stayed out of reach: its collection is locked, or the
    // keyring refused this program access.
    SecretError refusal(const std::string& collection) const {
        auto still_locked = locked(collection, kCollectionInterface);
        if (!still_locked) return std::move(still_locked).error();
        return SecretError::keyring(*still_locked ? Cause::Locked : Cause::AccessRefused);
    }

    // The collection an item lies in, by its path.
    static std::string collection_of(const std::string& item) { return item.substr(0, item.rfind('/')); }

    // The keyring's name for messages: its label, else its path.
    std::string keyring_name(const Collection& collection) const {
        auto label = property(collection.path, kCollectionInterface, "Label");
        if (label && g_variant_is_of_type(label->get(), G_VARIANT_TYPE_STRING)) {
            const char* text = g_variant_get_string(label->get(), nullptr);
            if (text && *text) return text;
        }
        return collection.path;
    }

    // The objects that are unlocked afterwards; a dismissed prompt unlocks
    // nothing, and so does a call that may not ask the user. A prompt left
    // open by an earlier call is waited on first: the user answers one.
    Result<Paths, SecretError> unlock(const Paths& objects, const char* interface) const {
        const auto unlocked_already = [&] {
            Paths unlocked;
            for (const auto& object : objects)
                if (auto still = locked(object, interface); still && !*still) unlocked.push_back(object);
            return unlocked;
        };
        if (has_open_prompt()) {
            // Unlocked by other means (the database opened by hand): the open
            // prompt no longer stands between this call and the user.
            if (Paths now = unlocked_already(); now.size() == objects.size()) {
                forget_open_prompt();
                return now;
            }
            KELMOR_TRY(await_open_prompt());
        }
        if (WithoutPrompts::active()) return unlocked_already();
        KELMOR_ASSIGN_OR_RETURN(VariantPtr reply,
                                call(kServicePath, kServiceInterface, "Unlock",
                                     g_variant_new("(@ao)", path_array(objects)), "(aoo)", Wait::call));
        VariantPtr unlocked_now(g_variant_get_child_value(reply.get(), 0));
        Paths unlocked = paths_of(unlocked_now.get());
        const char* prompt_path = nullptr;
        g_variant_get_child(reply.get(), 1, "&o", &prompt_path);
        if (std::strcmp(prompt_path, kNoObject) == 0) return unlocked;
        // Items whose collection is open are locked only to this program:
        // the prompt asks for access (KeePassXC's access confirmation).
        const bool for_access = std::strcmp(interface, kItemInterface) == 0 &&
                                locked(collection_of(objects.front()), kCollectionInterface).value_or(true) == false;
        KELMOR_ASSIGN_OR_RETURN(PromptEnd end,
                                prompt(prompt_path, Cause::Locked, for_access ? Asks::Access : Asks::Unlock));
        if (end.dismissed) return Paths{};
        if (end.result && g_variant_is_of_type(end.result.get(), G_VARIANT_TYPE("ao"))) {
            for (auto& p : paths_of(end.result.get()))
                if (!contains(unlocked, p)) unlocked.push_back(std::move(p));
        }
        return unlocked;
    }

    static bool has_open_prompt() {
        std::lock_guard lock(link().mutex);
        return link().open_prompt != nullptr;
    }
    static void forget_open_prompt() {
        std::lock_guard lock(link().mutex);
        link().open_prompt.reset();
    }

    // Waits, at most the prompt bound, for the answer to a prompt that an
    // earlier call showed and stopped waiting for. Without prompts it only
    // looks whether the answer has come.
    Result<void, SecretError> await_open_prompt() const {
        std::shared_ptr<ShownPrompt> open;
        {
            std::lock_guard lock(link().mutex);
            open = link().open_prompt;
        }
        if (!open) return {};
        const bool quiet = WithoutPrompts::active();
        const auto wait = quiet ? std::chrono::milliseconds(0) : waits_.prompt;
        const auto deadline = Clock::now() + wait;
        std::unique_lock turn(open->turn(), std::defer_lock);
        if (!turn.try_lock_until(deadline)) return unexpected(still_waiting(open->what));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // One answered meanwhile is not said as waiting.
        bool answered = open->await(std::chrono::milliseconds(0));
        if (!answered) {
            if (!quiet) tell_prompt(open->what);
            answered = open->await(std::max(left, std::chrono::milliseconds(0)));
            if (!quiet) tell_prompt(std::nullopt);
        }
        if (!answered) return unexpected(still_waiting(open->what));
        std::lock_guard lock(link().mutex);
        if (link().open_prompt == open) link().open_prompt.reset();
        return {};
    }

    // Shows the prompt and waits for the user's answer, at most the prompt
    // bound. One left unanswered stays open (dismissing it is what made
    // GNOME Keyring abort), and later calls wait on it instead of showing
    // another. Without prompts, the prompt is never shown.
    Result<PromptEnd, SecretError> prompt(const std::string& path, Cause quiet_cause, Asks asks) const {
        KELMOR_TRY(await_open_prompt());
        if (WithoutPrompts::active()) {
            if (quiet_cause == Cause::NoKeyringOpen) return unexpected(closed());
            return unexpected(SecretError::keyring(quiet_cause));
        }
        // KeePassXC unlocks in a window of its own, which the page names.
        const PromptShown what{asks, asks == Asks::Unlock ? which_keyring() : Keyring::Unknown};
        auto shown = std::make_shared<ShownPrompt>(bus_, name_, path, what);
        std::unique_lock turn(shown->turn());
        KELMOR_TRY(call(path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), "()", Wait::call));
        // Calls in parallel wait on this one rather than show their own.
        {
            std::lock_guard lock(link().mutex);
            if (!link().open_prompt) link().open_prompt = shown;
        }
        tell_prompt(what);
        const bool answered = shown->await(waits_.prompt);
        tell_prompt(std::nullopt);
        if (!answered) return unexpected(unanswered(what));
        {
            std::lock_guard lock(link().mutex);
            if (link().open_prompt == shown) link().open_prompt.reset();
        }
        return PromptEnd{shown->dismissed(), shown->take_result()};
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

    // The secret of one item, unlocking it first when it is locked.
    Result<std::vector<uint8_t>, SecretError> read_item(const std::string& item, bool is_locked) const {
        if (is_locked) {
            KELMOR_ASSIGN_OR_RETURN(Paths unlocked, unlock({item}, kItemInterface));
            if (!contains(unlocked, item)) return unexpected(refusal(collection_of(item)));
        }
        KELMOR_ASSIGN_OR_RETURN(auto secret, read(item));
        if (!secret) return unexpected(refusal(collection_of(item)));
        return std::move(*secret);
    }

    // The copies found, the one a read takes first: the newest write (the
    // item's Modified time), on a tie the default collection's, unlocked
    // before locked. So a key saved while another database was the default
    // wins over its older copy once that one is the default again.
    std::vector<std::pair<std::string, bool>> ranked(const Found& found, const std::optional<Collection>& home) const {
        struct Copy {
            std::string item;
            bool locked;
            uint64_t modified;
            bool at_home;
        };
        std::vector<Copy> copies;
        for (const Paths* list : {&found.unlocked, &found.locked})
            for (const auto& item : *list)
                copies.push_back({item, list == &found.locked, 0, home && home->holds(item)});
        if (copies.size() > 1) {
            for (auto& copy : copies) {
                // A service without the property ranks by place alone.
                auto modified = property(copy.item, kItemInterface, "Modified");
                if (modified && g_variant_is_of_type(modified->get(), G_VARIANT_TYPE_UINT64))
                    copy.modified = g_variant_get_uint64(modified->get());
            }
        }
        std::stable_sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
            if (a.modified != b.modified) return a.modified > b.modified;
            if (a.at_home != b.at_home) return a.at_home;
            return !a.locked && b.locked;
        });
        std::vector<std::pair<std::string, bool>> out;
        for (auto& copy : copies) out.emplace_back(std::move(copy.item), copy.locked);
        return out;
    }

    // Reads the entry: nothing only when the default collection is open,
    // unlocked and no collection the service shows holds such an entry.
    // Every copy with `all`, an unreadable one passed over while another reads.
    Result<SecretCopies, SecretError> lookup(GVariant* attributes, bool all) const {
        KELMOR_ASSIGN_OR_RETURN(const std::optional<Collection> home, default_collection(Unlock::yes));
        KELMOR_ASSIGN_OR_RETURN(Found found, search_all(attributes, home));
        const auto copies = ranked(found, home);
        if (copies.empty()) {
            if (!home) return unexpected(closed());
            if (home->locked) return unexpected(SecretError::keyring(Cause::Locked));
            return SecretCopies{};
        }
        SecretCopies out;
        for (const auto& [item, is_locked] : copies) {
            auto secret = read_item(item, is_locked);
            if (secret) out.readable.push_back(std::move(*secret));
            else if (!all || lost_) return unexpected(std::move(secret).error());
            else if (!out.unread) out.unread = std::move(secret).error();
            if (!all) break;
        }
        if (out.readable.empty()) return unexpected(std::move(*out.unread));
        return out;
    }

    // Files the secret in the collection; the path of the item made.
    Result<std::string, SecretError> create(const Collection& collection, GVariant* attributes,
                                            const std::string& label, std::span<const uint8_t> bytes) const {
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
        const char* item = nullptr;
        const char* prompt_path = nullptr;
        g_variant_get(reply.get(), "(&o&o)", &item, &prompt_path);
        std::string made = item;
        if (std::strcmp(prompt_path, kNoObject) != 0) {
            KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path, Cause::Locked, Asks::Unlock));
            if (end.dismissed) return unexpected(refusal(collection.path));
            if (end.result && g_variant_is_of_type(end.result.get(), G_VARIANT_TYPE_OBJECT_PATH))
                made = g_variant_get_string(end.result.get(), nullptr);
        }
        return made;
    }

    // Deletes every item found; an item that asks for a prompt the user
    // dismisses stays, and so does the error.
    Result<void, SecretError> delete_all(const Found& found) const {
        Paths items = found.unlocked;
        items.insert(items.end(), found.locked.begin(), found.locked.end());
        for (const auto& item : items) {
            KELMOR_ASSIGN_OR_RETURN(VariantPtr reply, call(item, kItemInterface, "Delete", nullptr, "(o)", Wait::call));
            const char* prompt_path = nullptr;
            g_variant_get(reply.get(), "(&o)", &prompt_path);
            if (std::strcmp(prompt_path, kNoObject) == 0) continue;
            KELMOR_ASSIGN_OR_RETURN(PromptEnd end, prompt(prompt_path, Cause::Locked, Asks::Access));
            if (end.dismissed) return unexpected(refusal(collection_of(item)));
        }
        return {};
    }

private:
    // A later call may find the collection unlocked; until then it waits.
    SecretError still_waiting(const PromptShown& what) const {
        if (WithoutPrompts::active())
            return SecretError::waiting(std::string(what.kind == Asks::Unlock ? kKeyringWaits : kKeyringPromptWaits),
                                        what.kind, what.keyring);
        return unanswered(what);
    }
    SecretError unanswered(const PromptShown& what) const {
        return SecretError::waiting(keychain::prompt_unanswered_within(waits_.prompt), what.kind, what.keyring);
    }

    const char* session_path() const {
        const char* path = secret_service_get_session_dbus_path(service_);
        return path ? path : kNoObject;
    }

    SecretService* service_;
    GDBusConnection* bus_;
    const char* name_;
    KeychainWaits waits_;
    mutable bool lost_ = false;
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

// Runs the operation on the process's connection; when it failed because the
// service or its session went away, once more on a new one.
template <typename Operation>
auto converse(const KeychainWaits& waits, Operation operation) -> std::invoke_result_t<Operation&, Conversation&> {
    for (int attempt = 0;; ++attempt) {
        KELMOR_ASSIGN_OR_RETURN(ServicePtr service, connection(waits.prompt));
        Conversation talk(service.get(), waits);
        auto result = operation(talk);
        if (result || !talk.lost() || attempt > 0) return result;
        report("the Secret Service or its session went away (" + result.error().detail() +
               "); trying once more with a new session");
        reconnect(service);
    }
}

}  // namespace

namespace keychain {

void watch_prompts(std::function<void(std::optional<PromptShown> shown)> watcher) {
    std::lock_guard lock(link().mutex);
    link().prompt_watcher = std::move(watcher);
}

}  // namespace keychain

Result<std::optional<std::vector<uint8_t>>, SecretError> KeychainStore::get(const SecretName& name) {
    const Entry entry(service_, name);
    KELMOR_ASSIGN_OR_RETURN(SecretCopies copies, converse(waits_, [&](Conversation& talk) {
                                return talk.lookup(entry.search().get(), false);
                            }));
    if (copies.readable.empty()) return std::nullopt;
    return std::optional<std::vector<uint8_t>>(std::move(copies.readable.front()));
}

Result<SecretCopies, SecretError> KeychainStore::get_all(const SecretName& name) {
    const Entry entry(service_, name);
    return converse(waits_, [&](Conversation& talk) { return talk.lookup(entry.search().get(), true); });
}

Result<void, SecretError> KeychainStore::set(const SecretName& name, std::span<const uint8_t> bytes) {
    const Entry entry(service_, name);
    return converse(waits_, [&](Conversation& talk) -> Result<void, SecretError> {
        KELMOR_ASSIGN_OR_RETURN(const Collection home, talk.home_for_writing());
        KELMOR_ASSIGN_OR_RETURN(const std::string item, talk.create(home, entry.filed().get(), entry.label(), bytes));
        // A service may answer success for a write it never made (a dismissed
        // dialog, a database that went away): only the item written, read
        // back, counts; a copy elsewhere says nothing about this write.
        const auto refused = [&] {
            return unexpected(
                SecretError::refused("the keyring \"" + talk.keyring_name(home) + "\" did not keep the entry"));
        };
        if (item == kNoObject) return refused();
        auto stored = talk.read(item);
        if (!stored) {
            if (talk.lost()) return unexpected(std::move(stored).error());
            return refused();
        }
        const bool kept = *stored && std::equal((*stored)->begin(), (*stored)->end(), bytes.begin(), bytes.end());
        if (*stored) wipe(**stored);
        if (!kept) return refused();
        return talk.write_out(home, item);
    });
}

Result<void, SecretError> KeychainStore::remove(const SecretName& name) {
    const Entry entry(service_, name);
    return converse(waits_, [&](Conversation& talk) -> Result<void, SecretError> {
        KELMOR_ASSIGN_OR_RETURN(const std::optional<Collection> home, talk.default_collection(Unlock::yes));
        if (!home) return unexpected(talk.closed());
        // Every copy goes, in whichever collection: one left elsewhere would
        // read as the key again.
        KELMOR_ASSIGN_OR_RETURN(const Found found, talk.search(entry.search().get()));
        if (found.empty()) return {};
        KELMOR_TRY(talk.delete_all(found));
        KELMOR_ASSIGN_OR_RETURN(const Found left, talk.search(entry.search().get()));
        if (!left.empty())
            return unexpected(
                SecretError::refused("the keyring \"" + talk.keyring_name(*home) + "\" still holds the entry"));
        return {};
    });
}

Result<void, SecretError> KeychainStore::unlock() {
    return converse(waits_, [](Conversation& talk) -> Result<void, SecretError> {
        KELMOR_ASSIGN_OR_RETURN(const std::optional<Collection> home, talk.default_collection(Unlock::yes));
        if (!home) return unexpected(talk.closed());
        return {};
    });
}

Result<bool, SecretError> KeychainStore::exists(const SecretName& name) {
    const Entry entry(service_, name);
    return converse(waits_, [&](Conversation& talk) -> Result<bool, SecretError> {
        // No unlocking and no secret read: a locked item is found all the same.
        KELMOR_ASSIGN_OR_RETURN(const std::optional<Collection> home, talk.default_collection(Unlock::no));
        KELMOR_ASSIGN_OR_RETURN(const Found found, talk.search_all(entry.search().get(), home));
        if (!found.empty()) return true;
        if (!home) return unexpected(talk.closed());
        if (home->locked) return unexpected(SecretError::keyring(Cause::Locked));
        return false;
    });
}

}  // namespace kelmor::secrets
