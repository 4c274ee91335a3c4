/*
 * Runs a private D-Bus session bus and, on it, an in-memory Secret Service with a small KWallet
 * interface, so that tests can use real client code against scripted behaviour. A dbus-daemon
 * child prints its address, which goes into the environment; the service then connects to it from
 * a thread with its own GLib main context. Incoming calls go through one dispatcher, which counts
 * them, perhaps holds them, and passes them to the handler of their interface. The handlers read
 * and change plain maps of items, collections, prompts and sessions, steered by the current
 * behaviour settings. The public methods run their work on the service's thread and wait for it,
 * so the maps need no lock. The bus must exist before the service starts and outlive it.
 */
#include "support/fake_secret_service.h"

#include "support/child_process.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmor::testing {

namespace {

// A session bus with nothing to start on demand, open to its own user only.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Aborts rather than throwing, because no test can run without the bus and the message on stderr
// then names the real cause.
[[noreturn]] void bus_failed(const std::string& what) {
    std::fprintf(stderr, "kelmor: the test's own dbus-daemon: %s\n", what.c_str());
    std::abort();
}

}  // namespace

// Writes the configuration, starts the daemon with its output on a pipe, and blocks until a whole
// line with the address has arrived. When the constructor returns, the daemon is listening and
// DBUS_SESSION_BUS_ADDRESS points at it. Failures on the way end in bus_failed.
PrivateBus::PrivateBus() {
    const std::string config = (dir_.path() / "session.conf").string();
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fputs(kBusConfig, f);
        std::fclose(f);
    } else {
        bus_failed("cannot write " + config);
    }
    const auto program = find_program("dbus-daemon");
    if (!program) bus_failed("dbus-daemon is not installed");
    // Both ends are close-on-exec, so that children started later do not inherit them and hold the
    // pipe open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) bus_failed("no pipe");
    // Its only words as root are about the fd limit it may not raise.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    try {
        // With --nofork the daemon stays the very process that was started, so pid_ can be
        // signalled and waited for in the destructor. --print-address=1 makes it write its address
        // to descriptor 1.
        pid_ = start_child({program->string(), "--config-file=" + config, "--nofork", "--print-address=1"},
                           current_env(), out[1], quiet);
    } catch (const std::exception& e) {
        bus_failed(std::string("cannot start dbus-daemon: ") + e.what());
    }
    // The parent gives up its write end before reading. If it kept it, a daemon that died early
    // would leave the read below waiting forever instead of seeing end of file.
    if (quiet >= 0) ::close(quiet);
    ::close(out[1]);
    char buf[512];
    std::string line;
    // The address may come in several pieces, so the loop collects until a newline. End of file or
    // a read error ends it early, and the missing newline is then reported below; an interrupted
    // read is simply tried again.
    while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) bus_failed("it printed no address");
    address_ = line.substr(0, line.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Detaches the shared connection while the daemon still runs, then stops the daemon, reaps it and
// removes the variable, so that later code does not try to reach a dead bus.
PrivateBus::~PrivateBus() {
    // The process's shared session connection (libsecret's) outlives the
    // bus: its end must not end the process.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
    }
    ::kill(-pid_, SIGTERM);
    // The wait is repeated when a signal interrupts it; otherwise the daemon could be left as a
    // zombie.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// Ends in a slash, unlike the alias, prompt and session roots below. A collection name is appended
// directly, while code that takes an id from a prompt path has to skip one more character for the
// slash.
constexpr const char* kCollectionRoot = "/org/freedesktop/secrets/collection/";
constexpr const char* kLogin = "login";
constexpr const char* kAliasRoot = "/org/freedesktop/secrets/aliases";
constexpr const char* kPromptRoot = "/org/freedesktop/secrets/prompt";
constexpr const char* kSessionRoot = "/org/freedesktop/secrets/session";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* kNoSession = "org.freedesktop.Secret.Error.NoSession";
constexpr const char* kWalletPath = "/modules/kwalletd5";
constexpr const char* kWalletInterface = "org.kde.KWallet";

// GDBus checks incoming calls against this description before a handler sees them. The handlers
// therefore read arguments by position without testing their types, and a new method has to be
// declared here before it can arrive.
constexpr const char* kIntrospection = R"(<node>
 <interface name='org.freedesktop.Secret.Service'>
  <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>
   <arg type='v' direction='out'/><arg type='o' direction='out'/></method>
  <method name='CreateCollection'><arg type='a{sv}' direction='in'/><arg type='s' direction='in'/>
   <arg type='o' direction='out'/><arg type='o' direction='out'/></method>
  <method name='SearchItems'><arg type='a{ss}' direction='in'/>
   <arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>
  <method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/></method>
  <method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>
   <arg type='a{o(oayays)}' direction='out'/></method>
  <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
  <property name='Collections' type='ao' access='read'/>
 </interface>
 <interface name='org.freedesktop.Secret.Collection'>
  <method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>
   <arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>
  <property name='Items' type='ao' access='read'/>
  <property name='Label' type='s' access='read'/>
  <property name='Locked' type='b' access='read'/>
 </interface>
 <interface name='org.freedesktop.Secret.Item'>
  <method name='Delete'><arg type='o' direction='out'/></method>
  <property name='Locked' type='b' access='read'/>
  <property name='Label' type='s' access='read'/>
  <property name='Attributes' type='a{ss}' access='read'/>
  <property name='Modified' type='t' access='read'/>
 </interface>
 <interface name='org.freedesktop.Secret.Prompt'>
  <method name='Prompt'><arg type='s' direction='in'/></method>
  <method name='Dismiss'/>
  <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
 </interface>
 <interface name='org.freedesktop.Secret.Session'>
  <method name='Close'/>
 </interface>
 <interface name='org.kde.KWallet'>
  <method name='wallets'><arg type='as' direction='out'/></method>
  <method name='open'><arg type='i' direction='out'/><arg name='wallet' type='s' direction='in'/>
   <arg name='wId' type='x' direction='in'/><arg name='appid' type='s' direction='in'/></method>
  <method name='isOpen'><arg type='b' direction='out'/><arg name='handle' type='i' direction='in'/></method>
  <method name='sync'><arg name='handle' type='i' direction='in'/><arg name='appid' type='s' direction='in'/>
   <annotation name='org.freedesktop.DBus.Method.NoReply' value='true'/></method>
 </interface>
</node>)";

using Attributes = std::map<std::string, std::string>;

// One stored secret. Its id is not in here but is the key of the map that holds it, and is also
// the last part of its object path.
struct Item {
    std::string collection = kLogin;
    Attributes attributes;
    std::string label;
    std::vector<uint8_t> secret;
    bool authorized = false;  // this client may read it
    bool refused = false;     // the user said no once; asked again, the answer is no at once
    uint64_t modified = 0;    // when it was written, in seconds since the epoch
};

// A collection besides "login", whose state the behaviour does not hold.
struct OtherCollection {
    std::string label;
    bool open = true;  // its database is open: searches see it
    bool locked = false;
};

// A question to the user that a client has been handed by path. It stays in the map after it is
// done, so that a late Prompt or Dismiss call still finds it and gets a normal reply.
struct Prompt {
    enum class Kind : uint8_t { unlock, access, deletion, creation } kind;
    std::vector<int> items;  // the items it is about (access, deletion)
    std::string collection;  // the collection it unlocks (unlock)
    bool done = false;
};

std::string collection_path(const std::string& name) { return kCollectionRoot + name; }

// The collection name and item id of a path below a collection; id 0 for the collection itself.
std::pair<std::string, int> parse_object(const char* path) {
    // ".../collection/login/7" gives {"login", 7} and ".../collection/login" gives {"login", 0}. A
    // path outside the collections gives an empty name and 0. Item ids start at 1, so 0 cannot be
    // confused with an item.
    std::string_view p(path);
    if (!p.starts_with(kCollectionRoot)) return {"", 0};
    p.remove_prefix(std::strlen(kCollectionRoot));
    const size_t slash = p.find('/');
    if (slash == std::string_view::npos) return {std::string(p), 0};
    return {std::string(p.substr(0, slash)), std::atoi(std::string(p.substr(slash + 1)).c_str())};
}

}  // namespace

// Holds the state and the D-Bus side. The thread that run() occupies owns the connection and the
// maps; other threads come in through on_loop.
struct FakeSecretService::Impl {
    explicit Impl(const std::string& address) : address(address), context(g_main_context_new()) {
        std::promise<void> ready;
        // The thread starts in the constructor's body, when the members declared further down are
        // already initialized. The promise lives on this stack, and the wait keeps it alive until
        // the service has its name on the bus.
        thread = std::thread([this, &ready] { run(ready); });
        ready.get_future().wait();
    }

    // Held calls are answered while the connection is still up, since the thread closes it once it
    // sees quit. The context is released only after the join, because the thread uses it to the
    // end.
    ~Impl() {
        on_loop([this] {
            answer_held();
            quit = true;
        });
        thread.join();
        g_main_context_unref(context);
    }

    // Runs the function on the service's thread and waits for it.
    void on_loop(std::function<void()> fn) const {
        // The job lives on the caller's stack. That works because the caller waits, and it is also
        // why callers can capture their locals by reference.
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        // The future is taken before the job is handed over, so the promise is not touched from
        // two sides once the service's thread may be running it.
        auto future = job.done.get_future();
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                // Setting the promise has to be the last use of the job: the waiting caller may
                // return at once and take the job with it.
                auto* j = static_cast<Job*>(data);
                j->fn();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        future.wait();
    }

    // The life of the service's thread: set up, tell the constructor, iterate until quit, take
    // down. Every failure in setting up aborts, so the constructor does not wait for a promise
    // that nobody will fulfil.
    void run(std::promise<void>& ready) {
        // GDBus delivers calls to the context that is the thread's default when an object is
        // registered. Pushed before come_up, this one makes the handlers run on this thread.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!info) fail("bad introspection", error);
        come_up();
        ready.set_value();

        while (!quit) g_main_context_iteration(context, TRUE);

        // The connection is closed by the thread that served it. The description goes after that,
        // since the registrations and the introspect callback refer to it.
        go_down();
        g_dbus_node_info_unref(info);
        // Runs what closing the connection has still queued on the context, without blocking once
        // nothing is left.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // A connection of its own, the objects on it, and the name.
    void come_up() {
        GError* error = nullptr;
        // A new connection rather than the process's shared one, which libsecret uses in the same
        // process. The service can then drop off the bus and come back while its client's
        // connection stays up.
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) fail("cannot connect to the test bus", error);
        // Losing the bus must not end the test process.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        static const GDBusInterfaceVTable vtable = {&Impl::method, &Impl::get_property, nullptr, {}};
        // A registration id of 0 means failure. One error variable is enough for the calls here,
        // because fail does not return.
        registrations.push_back(g_dbus_connection_register_object(
            bus, kServicePath, g_dbus_node_info_lookup_interface(info, kServiceInterface), &vtable, this, nullptr,
            &error));
        if (!registrations.back()) fail("cannot register the service", error);
        registrations.push_back(g_dbus_connection_register_object(
            bus, kWalletPath, g_dbus_node_info_lookup_interface(info, kWalletInterface), &vtable, this, nullptr,
            &error));
        if (!registrations.back()) fail("cannot register the wallet daemon", error);
        // The objects are registered before the names are requested, so a client that sees the
        // name appear does not find it without its objects. After a restart the collections added
        // earlier are registered again as well.
        for (const char* root : {kAliasRoot, kPromptRoot, kSessionRoot}) register_subtree(root);
        register_subtree(collection_path(kLogin));
        for (const auto& [name, other] : others) register_subtree(collection_path(name));
        own(kName);
        if (!also_owned.empty()) own(also_owned);
    }

    // Undoes come_up and leaves the id lists empty, so that come_up can run again. Unregistering
    // comes first, since the ids belong to this connection. Closing it also gives up the names it
    // owned.
    void go_down() {
        for (guint id : registrations) g_dbus_connection_unregister_object(bus, id);
        for (guint id : subtrees) g_dbus_connection_unregister_subtree(bus, id);
        registrations.clear();
        subtrees.clear();
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        bus = nullptr;
    }

    void register_subtree(const std::string& root) {
        // Items, prompts and sessions come and go, so they are not registered one by one. The flag
        // below lets calls reach nodes that enumerate does not list, and dispatch decides from the
        // path what such a node is.
        static const GDBusSubtreeVTable subtree = {&Impl::enumerate, &Impl::introspect, &Impl::dispatch, {}};
        GError* error = nullptr;
        subtrees.push_back(g_dbus_connection_register_subtree(
            bus, root.c_str(), &subtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this, nullptr, &error));
        if (!subtrees.back()) fail("cannot register a subtree", error);
    }

    // Requests a name without waiting in line for it, and aborts unless this connection becomes
    // its owner.
    void own(const std::string& name) {
        GError* error = nullptr;
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        if (!owned) fail("cannot own a name", error);
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        // The bus answers 1 to a new primary owner. A name held by somebody else, or one this
        // connection already holds, gives another number, so the same name must not be requested
        // twice without disown in between.
        if (reply != 1) fail("a name the fake needs is owned already", nullptr);
    }

    // Gives the name back and ignores an error.
    void disown(const std::string& name) {
        if (GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr))
            g_variant_unref(r);
    }

    // Ends the process, because the callers run on the service's thread, where no test could catch
    // an exception.
    [[noreturn]] static void fail(const char* what, GError* error) {
        std::fprintf(stderr, "kelmor: fake Secret Service: %s: %s\n", what, error ? error->message : "");
        std::abort();
    }

    // --- D-Bus side, on the service's thread ---

    static void method(GDBusConnection*, const char*, const char* path, const char* interface, const char* member,
                       GVariant* args, GDBusMethodInvocation* call, gpointer self) {
        static_cast<Impl*>(self)->handle(path, interface, member, args, call);
    }

    static GVariant* get_property(GDBusConnection*, const char*, const char* path, const char* interface,
                                  const char* name, GError** error, gpointer self) {
        // A null result from property() has to come with an error set, which GDBus sends to the
        // client.
        auto* me = static_cast<Impl*>(self);
        GVariant* v = me->property(path, interface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
    }

    // An empty, null-terminated list. The children stay out of introspection of the root but can
    // still be called.
    static char** enumerate(GDBusConnection*, const char*, const char*, gpointer) { return g_new0(char*, 1); }

    static GDBusInterfaceInfo** introspect(GDBusConnection*, const char*, const char* root, const char* node,
                                           gpointer self) {
        // The array needs a null at its end, hence two zeroed slots for at most one interface.
        // GDBus takes over the array and the reference in it.
        const char* name = interface_at(root, node);
        auto** out = g_new0(GDBusInterfaceInfo*, 2);
        if (name)
            out[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(static_cast<Impl*>(self)->info, name));
        return out;
    }

    static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const char*, const char* root, const char* interface,
                                                const char* node, gpointer* out_self, gpointer self) {
        static const GDBusInterfaceVTable vtable = {&Impl::method, &Impl::get_property, nullptr, {}};
        // Refuses an interface that the node does not have, such as Item calls on a collection. An
        // item's existence is not checked here; the handlers look up its id.
        const char* name = interface_at(root, node);
        if (!name || std::strcmp(name, interface) != 0) return nullptr;
        *out_self = self;
        return &vtable;
    }

    // Which interface an object of a subtree has: a collection at its root,
    // items below it, prompts and sessions below theirs.
    static const char* interface_at(const char* path, const char* node) {
        // The path is the root of the subtree and node the part below it, null for the root
        // itself. For example, root ".../collection/login" is a collection with a null node and an
        // item with node "7".
        const std::string_view p(path);
        if (p.starts_with(kCollectionRoot)) return node ? kItemInterface : kCollectionInterface;
        if (!node) return nullptr;
        // libsecret files into "default" through the alias's own object.
        if (p.starts_with(kAliasRoot)) return std::strcmp(node, "default") == 0 ? kCollectionInterface : nullptr;
        return p.starts_with(kPromptRoot) ? kPromptInterface : kSessionInterface;
    }

    std::string item_path(int id) const {
        // An id that no longer exists gets a path under "login", so callers that need the true
        // collection have to ask before the item is erased.
        auto it = items.find(id);
        return collection_path(it == items.end() ? kLogin : it->second.collection) + "/" + std::to_string(id);
    }

    // Whether searches see the collection: "login" while it is the default
    // (a database open), the others while open.
    bool visible(const std::string& collection) const {
        if (collection == kLogin) return behaviour.has_default;
        auto it = others.find(collection);
        return it != others.end() && it->second.open;
    }

    bool collection_locked(const std::string& collection) const {
        if (collection == kLogin) return behaviour.locked;
        auto it = others.find(collection);
        return it != others.end() && it->second.locked;
    }

    // Reading takes two things: an unlocked collection and, when confirm_access is set, a yes from
    // the user for this very item. The answer is worked out on each call, so a change of behaviour
    // takes effect at once.
    bool readable(const Item& item) const {
        return !collection_locked(item.collection) && (!behaviour.confirm_access || item.authorized);
    }

    // Answers from the current state and returns null for what it does not know, which
    // get_property turns into an error.
    GVariant* property(const char* path, const char* interface, const char* name) {
        if (std::strcmp(interface, kServiceInterface) == 0 && std::strcmp(name, "Collections") == 0) {
            std::vector<std::string> all;
            // Closed collections are left out, and "login" comes last if it is there, in the same
            // order as SearchItems lists items.
            for (const auto& [other, state] : others)
                if (state.open) all.push_back(collection_path(other));
            if (behaviour.has_default) all.push_back(collection_path(kLogin));
            return paths(all);
        }
        const auto [collection, id] = parse_object(path);
        if (std::strcmp(interface, kCollectionInterface) == 0) {
            if (std::strcmp(name, "Label") == 0) {
                auto it = others.find(collection);
                return g_variant_new_string(it == others.end() ? "Login" : it->second.label.c_str());
            }
            if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(collection_locked(collection));
            if (std::strcmp(name, "Items") == 0) {
                std::vector<std::string> all;
                for (const auto& [item_id, item] : items)
                    if (item.collection == collection) all.push_back(item_path(item_id));
                return paths(all);
            }
        }
        if (std::strcmp(interface, kItemInterface) == 0) {
            auto it = items.find(id);
            if (it == items.end()) return nullptr;
            // An item reports itself locked also when its collection is open but the user has yet
            // to confirm access.
            if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(!readable(it->second));
            if (std::strcmp(name, "Label") == 0) return g_variant_new_string(it->second.label.c_str());
            if (std::strcmp(name, "Attributes") == 0) return attributes_variant(it->second.attributes);
            if (std::strcmp(name, "Modified") == 0) return g_variant_new_uint64(it->second.modified);
        }
        return nullptr;
    }

    static GVariant* paths(const std::vector<std::string>& list) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
        for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
        return g_variant_builder_end(&b);
    }

    static GVariant* attributes_variant(const Attributes& attributes) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
        return g_variant_builder_end(&b);
    }

    // The strings the iterator yields point into the dictionary and are copied into the map, so
    // the result may outlive the variant.
    static Attributes attributes_of(GVariant* dict) {
        Attributes out;
        GVariantIter iter;
        g_variant_iter_init(&iter, dict);
        const char* k = nullptr;
        const char* v = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out[k] = v;
        return out;
    }

    // The item must have every wanted pair but may have more. Wanting service and account finds an
    // item that also carries "xdg:schema", and an empty wish matches every item.
    static bool matches(const Item& item, const Attributes& wanted) {
        for (const auto& [k, v] : wanted) {
            auto it = item.attributes.find(k);
            if (it == item.attributes.end() || it->second != v) return false;
        }
        return true;
    }

    // A session this service opened and still knows, or the error a client
    // with another one gets (the service restarted, or forgot it).
    bool known_session(const char* path, GDBusMethodInvocation* call) {
        // When this returns false the call has already been answered, so the caller must return
        // without replying again.
        if (sessions.contains(path)) return true;
        switch (lost_session) {
            case LostSession::gnome:
                g_dbus_method_invocation_return_dbus_error(call, kNoSession, "The session does not exist");
                break;
            case LostSession::kwallet:
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                           (std::string("Can't find session ") + path).c_str());
                break;
            case LostSession::keepassxc: {
                // Qt leaves an error's body out when its message is empty.
                GDBusMessage* reply = g_dbus_message_new_method_error_literal(
                    g_dbus_method_invocation_get_message(call), kNoSession, "");
                g_dbus_message_set_body(reply, nullptr);
                g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                // The g_dbus_method_invocation_return functions consume the invocation. This reply
                // is sent by hand, so both the message and the invocation have to be released
                // here.
                g_object_unref(reply);
                g_object_unref(call);
                break;
            }
        }
        return false;
    }

    void handle(const char* path, const char* interface, const char* member, GVariant* args,
                GDBusMethodInvocation* call) {
        // Counted before anything else, so calls that are held or fail later are counted too.
        ++counts[member];
        const bool is_search = std::strcmp(member, "SearchItems") == 0;
        const bool held_open = behaviour.hold_open_session && std::strcmp(member, "OpenSession") == 0;
        if (behaviour.hold_calls || held_open || (is_search && behaviour.hold_locked_search && behaviour.locked)) {
            // A held invocation stays owned by the list until answer_held replies to it; until
            // then its client waits.
            held.push_back(call);
            return;
        }
        if (std::strcmp(interface, kServiceInterface) == 0) return service_call(member, args, call);
        if (std::strcmp(interface, kWalletInterface) == 0) return wallet_call(member, args, call);
        if (std::strcmp(interface, kCollectionInterface) == 0) {
            // A collection has one method, CreateItem, and an item one, Delete, so the interface
            // alone decides. An alias path contains no collection name and is resolved through
            // default_name.
            std::string collection = parse_object(path).first;
            if (std::string_view(path).starts_with(kAliasRoot)) {
                if (!has_alias())
                    return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                                      "no such collection");
                collection = default_name;
            }
            return create_item(collection, args, call);
        }
        if (std::strcmp(interface, kItemInterface) == 0) return delete_item(parse_object(path).second, call);
        if (std::strcmp(interface, kPromptInterface) == 0) return prompt_call(path, member, call);
        g_dbus_method_invocation_return_value(call, nullptr);  // Session.Close
    }

    void service_call(const char* member, GVariant* args, GDBusMethodInvocation* call) {
        if (std::strcmp(member, "OpenSession") == 0) {
            const char* algorithm = nullptr;
            // Only the unencrypted algorithm is offered. NotSupported is the error on which
            // libsecret asks again for a plain session.
            g_variant_get_child(args, 0, "&s", &algorithm);
            if (std::strcmp(algorithm, "plain") != 0)
                return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                                  "only plain sessions here");
            // The number grows with every session, so a path from before a restart or
            // forget_sessions does not become valid again.
            const std::string session = std::string(kSessionRoot) + "/" + std::to_string(++next_session);
            sessions.insert(session);
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
        }
        if (std::strcmp(member, "ReadAlias") == 0) {
            const char* alias = nullptr;
            g_variant_get_child(args, 0, "&s", &alias);
            // In the Secret Service protocol "/" stands for no object: here no such alias,
            // elsewhere no prompt needed or nothing created yet.
            const bool known = has_alias() && std::strcmp(alias, "default") == 0;
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(o)", known ? collection_path(default_name).c_str() : "/"));
        }
        if (std::strcmp(member, "SearchItems") == 0) {
            // The two lists let a client tell what it can read now from what it has to pass to
            // Unlock first. Items of closed collections appear in neither.
            VariantHolder dict(g_variant_get_child_value(args, 0));
            const Attributes wanted = attributes_of(dict.v);
            std::vector<std::string> unlocked, locked;
            // The other collections come first, as a service may list them.
            for (const bool default_one : {false, true})
                for (const auto& [id, item] : items)
                    if ((item.collection == kLogin) == default_one && visible(item.collection) && matches(item, wanted))
                        (readable(item) ? unlocked : locked).push_back(item_path(id));
            return g_dbus_method_invocation_return_value(call,
                                                         g_variant_new("(@ao@ao)", paths(unlocked), paths(locked)));
        }
        if (std::strcmp(member, "CreateCollection") == 0) {
            // An existing default collection is returned at once with no prompt. Otherwise the
            // object is "/" and the client has to run the prompt, whose completion creates
            // "login"; the label and alias in the arguments are not looked at.
            if (has_alias())
                return g_dbus_method_invocation_return_value(
                    call, g_variant_new("(oo)", collection_path(default_name).c_str(), "/"));
            const std::string prompt = new_prompt({Prompt::Kind::creation, {}, kLogin});
            return g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", "/", prompt.c_str()));
        }
        if (std::strcmp(member, "Unlock") == 0) return unlock(args, call);
        if (std::strcmp(member, "GetSecrets") == 0) return get_secrets(args, call);
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", member);
    }

    // Whether ReadAlias("default") names a collection: the default one is open.
    bool has_alias() const { return visible(default_name); }

    // KWallet's own interface: a wallet per collection, by its label, whose
    // file holds what the last sync wrote (its own timer never runs here).
    void wallet_call(const char* member, GVariant* args, GDBusMethodInvocation* call) {
        // Maps a wallet's label to the name its collection is stored under. "Login" is tested
        // first, so another collection with that label would not be reached.
        const auto wallet_of = [this](const std::string& label) -> std::optional<std::string> {
            if (label == "Login") return std::string(kLogin);
            for (const auto& [name, other] : others)
                if (other.label == label) return name;
            return std::nullopt;
        };
        if (std::strcmp(member, "wallets") == 0) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&b, "s", "Login");
            for (const auto& [name, other] : others) g_variant_builder_add(&b, "s", other.label.c_str());
            return g_dbus_method_invocation_return_value(call, g_variant_new("(@as)", g_variant_builder_end(&b)));
        }
        if (std::strcmp(member, "open") == 0) {
            const char* label = nullptr;
            g_variant_get_child(args, 0, "&s", &label);
            const auto wallet = wallet_of(label);
            // A handle of -1 tells the client that there is no wallet of that name. Real handles
            // start at 1 and are not reused.
            int handle = -1;
            if (wallet) {
                handle = ++next_handle;
                handles[handle] = *wallet;
            }
            return g_dbus_method_invocation_return_value(call, g_variant_new("(i)", handle));
        }
        // The remaining methods, isOpen and sync, both take the handle as their first argument.
        gint32 handle = 0;
        g_variant_get_child(args, 0, "i", &handle);
        const auto it = handles.find(handle);
        if (std::strcmp(member, "isOpen") == 0)
            return g_dbus_method_invocation_return_value(call, g_variant_new("(b)", it != handles.end()));
        if (std::strcmp(member, "sync") == 0 && it != handles.end()) {
            // The wallet's old entries go first, so deletions reach the disk too, while other
            // wallets' entries stay. With items 1 and 2 on disk, 1 deleted and 3 created since, a
            // sync leaves 2 and 3.
            std::erase_if(on_disk, [&](const auto& entry) { return entry.second.collection == it->second; });
            for (const auto& [id, item] : items)
                if (item.collection == it->second) on_disk[id] = item;
        }
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    void unlock(GVariant* args, GDBusMethodInvocation* call) {
        // Sorts the objects into those usable now, those behind a locked collection and those
        // needing the user's consent. One call yields at most one prompt, and a locked collection
        // goes before consent. With A in a locked collection and B awaiting consent, the client is
        // given the unlock prompt and has to call again for B. If several collections are locked,
        // the last one named is asked about.
        std::vector<std::string> done;
        std::string waits;  // a collection the user must unlock first
        std::vector<int> need_access;
        GVariantIter iter;
        VariantHolder objects(g_variant_get_child_value(args, 0));
        g_variant_iter_init(&iter, objects.v);
        const char* object = nullptr;
        while (g_variant_iter_next(&iter, "&o", &object)) {
            const auto [collection, id] = parse_object(object);
            if (id == 0) {
                if (collection_locked(collection)) waits = collection;
                else done.emplace_back(object);
                continue;
            }
            auto it = items.find(id);
            // Unknown items are dropped without an error. So are refused ones: they are neither
            // unlocked nor asked about, and the client sees an empty list with the prompt "/".
            if (it == items.end()) continue;
            if (collection_locked(it->second.collection)) waits = it->second.collection;
            else if (readable(it->second)) done.emplace_back(object);
            else if (!it->second.refused) need_access.push_back(it->first);
        }
        std::string prompt = "/";
        if (!waits.empty()) prompt = new_prompt({Prompt::Kind::unlock, {}, waits});
        else if (!need_access.empty()) prompt = new_prompt({Prompt::Kind::access, need_access, {}});
        g_dbus_method_invocation_return_value(call, g_variant_new("(@aoo)", paths(done), prompt.c_str()));
    }

    void get_secrets(GVariant* args, GDBusMethodInvocation* call) {
        const char* session = nullptr;
        g_variant_get_child(args, 1, "&o", &session);
        if (!known_session(session, call)) return;
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
        VariantHolder objects(g_variant_get_child_value(args, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, objects.v);
        const char* object = nullptr;
        while (g_variant_iter_next(&iter, "&o", &object)) {
            // The id alone is not enough: the whole path must be the item's own, so a right id
            // under another collection's name finds nothing. Skipped items are missing from the
            // answer, which is still a success.
            auto it = items.find(parse_object(object).second);
            if (it == items.end() || item_path(it->first) != object || !readable(it->second) || behaviour.refuse_reads)
                continue;
            const auto& bytes = it->second.secret;
            GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
            // The first byte array holds the algorithm's parameters, which a plain session does
            // not have.
            GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
            g_variant_builder_add(&out, "{o(o@ay@ays)}", object, session, none, value, "application/octet-stream");
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(a{o(oayays)})", &out));
    }

    void create_item(const std::string& collection, GVariant* args, GDBusMethodInvocation* call) {
        // The lock is checked before the session, so a client with both problems is told about the
        // lock.
        if (collection_locked(collection))
            return g_dbus_method_invocation_return_dbus_error(call, kIsLocked, "the collection is locked");
        VariantHolder properties(g_variant_get_child_value(args, 0));
        VariantHolder secret(g_variant_get_child_value(args, 1));
        const char* session = nullptr;
        g_variant_get_child(secret.v, 0, "&o", &session);
        if (!known_session(session, call)) return;
        gboolean replace = FALSE;
        g_variant_get_child(args, 2, "b", &replace);
        Item item;
        item.collection = collection;
        // The client that writes an item may read it back without an access prompt, unlike items
        // that put() plants.
        item.authorized = true;
        if (GVariant* attrs = g_variant_lookup_value(properties.v, "org.freedesktop.Secret.Item.Attributes",
                                                     G_VARIANT_TYPE("a{ss}"))) {
            item.attributes = attributes_of(attrs);
            g_variant_unref(attrs);
        }
        if (GVariant* label = g_variant_lookup_value(properties.v, "org.freedesktop.Secret.Item.Label",
                                                     G_VARIANT_TYPE_STRING)) {
            item.label = g_variant_get_string(label, nullptr);
            g_variant_unref(label);
        }
        item.modified = static_cast<uint64_t>(g_get_real_time() / G_USEC_PER_SEC);
        // Child 2 of the secret is its value, after the session and the parameters. The data
        // pointer reaches into this variant, so the holder must live until the bytes are copied;
        // an empty secret copies nothing.
        VariantHolder value(g_variant_get_child_value(secret.v, 2));
        gsize size = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value.v, &size, 1));
        item.secret.assign(data, data + size);
        // Reports success with a path that is not stored, so only a client that reads back notices
        // the loss.
        if (behaviour.drop_writes)
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(oo)", (collection_path(collection) + "/9999").c_str(), "/"));
        int id = 0;
        // Replacing needs exactly equal attributes in the same collection, which is stricter than
        // the matching in a search. An item with one extra attribute is kept and a new one is
        // added beside it. If several are equal, the one with the highest id is overwritten.
        if (replace) {
            for (auto& [existing, old] : items)
                if (old.collection == collection && old.attributes == item.attributes) id = existing;
        }
        if (id == 0) id = ++next_item;
        items[id] = std::move(item);
        g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", item_path(id).c_str(), "/"));
    }

    // A locked collection is an error, and confirm_delete hands out a prompt and leaves the item
    // alone until it is answered. With keep_deleted the client is told of success while the item
    // stays.
    void delete_item(int id, GDBusMethodInvocation* call) {
        auto it = items.find(id);
        if (it == items.end())
            return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                              "no such item");
        if (collection_locked(it->second.collection))
            return g_dbus_method_invocation_return_dbus_error(call, kIsLocked, "the item is locked");
        if (behaviour.confirm_delete)
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(o)", new_prompt({Prompt::Kind::deletion, {id}, {}}).c_str()));
        if (!behaviour.keep_deleted) items.erase(id);
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/"));
    }

    std::string new_prompt(Prompt prompt) {
        const int id = ++next_prompt;
        prompts[id] = std::move(prompt);
        return std::string(kPromptRoot) + "/" + std::to_string(id);
    }

    void prompt_call(const char* path, const char* member, GDBusMethodInvocation* call) {
        // Skips the root and its slash: ".../prompt/3" gives 3.
        const int id = std::atoi(path + std::strlen(kPromptRoot) + 1);
        auto it = prompts.find(id);
        if (it == prompts.end())
            return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                              "no such prompt");
        // The reply goes out before the Completed signal, so a client sees its Prompt or Dismiss
        // call return first. A prompt that is done already gets the reply but no second signal.
        g_dbus_method_invocation_return_value(call, nullptr);
        Prompt& prompt = it->second;
        if (prompt.done) return;
        if (std::strcmp(member, "Dismiss") == 0) {
            ++dismissals;
            return complete(path, prompt, true);
        }
        ++shown;
        const Answer answer = prompt.kind == Prompt::Kind::unlock     ? behaviour.unlock
                              : prompt.kind == Prompt::Kind::access   ? behaviour.access
                              : prompt.kind == Prompt::Kind::creation ? behaviour.creation
                                                                      : behaviour.deletion;
        // The prompt stays open, as if its window were still on screen, until answer_open_prompts,
        // a reset or the client's own Dismiss ends it.
        if (answer == Answer::never) {
            unanswered.emplace_back(path);
            return;
        }
        complete(path, prompt, answer == Answer::dismiss);
    }

    // Applies the user's decision to the state and then tells the client. The state has to change
    // first, because the client may search or read as soon as the signal arrives.
    void complete(const std::string& path, Prompt& prompt, bool dismissed) {
        prompt.done = true;
        std::vector<std::string> result;
        for (int id : prompt.items) {
            // An item may have been deleted while the prompt was open; it is passed over.
            auto it = items.find(id);
            if (it == items.end()) continue;
            if (prompt.kind == Prompt::Kind::access) {
                if (dismissed) it->second.refused = true;
                else it->second.authorized = true;
                if (!dismissed) result.push_back(item_path(id));
            }
            if (prompt.kind == Prompt::Kind::deletion && !dismissed && !behaviour.keep_deleted) items.erase(it);
        }
        GVariant* answer = nullptr;
        // The signal's result depends on the kind: a single object path for a creation, a list of
        // paths for the rest. A dismissed prompt gives "/" or an empty list.
        if (prompt.kind == Prompt::Kind::creation) {
            if (!dismissed) {
                behaviour.has_default = true;
                default_name = kLogin;
            }
            answer = g_variant_new_object_path(dismissed ? "/" : collection_path(kLogin).c_str());
        } else {
            if (prompt.kind == Prompt::Kind::unlock && !dismissed) {
                if (prompt.collection == kLogin) behaviour.locked = false;
                else if (auto it = others.find(prompt.collection); it != others.end()) it->second.locked = false;
                result.push_back(collection_path(prompt.collection));
            }
            answer = paths(dismissed ? std::vector<std::string>{} : result);
        }
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), kPromptInterface, "Completed",
                                      g_variant_new("(bv)", dismissed, answer), nullptr);
    }

    // Fails the waiting calls and gives up their invocations. It has to run while the connection
    // is up.
    void answer_held() {
        for (GDBusMethodInvocation* call : held)
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "the test moved on");
        held.clear();
    }

    // Releases the reference that g_variant_get_child_value returns, also on the early returns in
    // the handlers. It must be given a reference of its own, not a borrowed pointer.
    struct VariantHolder {
        explicit VariantHolder(GVariant* value) : v(value) {}
        ~VariantHolder() { g_variant_unref(v); }
        VariantHolder(const VariantHolder&) = delete;
        VariantHolder& operator=(const VariantHolder&) = delete;
        GVariant* v;
    };

    std::string address;
    // Shared between threads: the service's thread iterates it, and others only queue work on it.
    GMainContext* context;
    std::thread thread;
    // Set through on_loop, so it is written and read on the service's thread and needs no atomic.
    // Queuing that work also wakes the blocked iteration.
    bool quit = false;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::vector<guint> registrations;
    std::vector<guint> subtrees;

    // Touched on the service's thread only.
    Behaviour behaviour;
    std::map<int, Item> items;
    std::map<std::string, OtherCollection> others;
    std::map<int, Prompt> prompts;
    std::vector<std::string> unanswered;  // prompts shown and left for the user
    std::set<std::string> sessions;
    LostSession lost_session = LostSession::gnome;
    // A second bus name, empty for none. It is kept here so that come_up can claim it again after
    // a restart.
    std::string also_owned;
    std::string default_name = kLogin;   // the collection the alias "default" names
    std::map<int, Item> on_disk;         // what KWallet's wallet files hold
    std::map<int, std::string> handles;  // KWallet's open handles, to the collection
    int next_handle = 0;
    // Keyed by method name alone, whatever the interface. The transparent comparison lets calls()
    // look up a string_view without building a string.
    std::map<std::string, size_t, std::less<>> counts;
    std::vector<GDBusMethodInvocation*> held;
    size_t dismissals = 0;
    size_t shown = 0;
    // These counters are not set back by reset or restart, so a path a client still holds from
    // earlier does not name a new object.
    int next_item = 0;
    int next_prompt = 0;
    int next_session = 0;
};

FakeSecretService::FakeSecretService(const std::string& bus_address) : impl_(std::make_unique<Impl>(bus_address)) {}

FakeSecretService::~FakeSecretService() = default;

// Waiting clients are released before the maps are emptied, because complete() still needs the
// prompts and items. Sessions, the extra bus name and the way sessions are lost carry over into
// the next test.
void FakeSecretService::reset(Behaviour behaviour) {
    impl_->on_loop([&] {
        impl_->answer_held();
        // A client may still wait on a prompt left open: it ends, dismissed.
        for (const auto& path : impl_->unanswered) {
            auto it = impl_->prompts.find(std::atoi(path.c_str() + std::strlen(kPromptRoot) + 1));
            if (it != impl_->prompts.end() && !it->second.done) impl_->complete(path, it->second, true);
        }
        impl_->items.clear();
        impl_->on_disk.clear();
        impl_->handles.clear();
        impl_->default_name = kLogin;
        // The added collections stay, as their subtrees are still registered, but go back to open
        // and unlocked.
        for (const auto& [name, other] : impl_->others) impl_->others[name] = OtherCollection{other.label, true, false};
        impl_->prompts.clear();
        impl_->unanswered.clear();
        impl_->counts.clear();
        impl_->dismissals = 0;
        impl_->shown = 0;
        impl_->behaviour = behaviour;
    });
}

// Changes the rules and keeps the data. Held calls fail as soon as neither hold_calls nor
// hold_open_session is set; hold_locked_search alone does not keep them waiting.
void FakeSecretService::set_behaviour(Behaviour behaviour) {
    impl_->on_loop([&] {
        impl_->behaviour = behaviour;
        if (!behaviour.hold_calls && !behaviour.hold_open_session) impl_->answer_held();
    });
}

// A known name is left as it is, with its old label and state, since registering its subtree twice
// would abort. For the same reason "login", which is registered from the start, must not be added.
void FakeSecretService::add_collection(const std::string& name, const std::string& label) {
    impl_->on_loop([&] {
        if (impl_->others.contains(name)) return;
        impl_->others[name] = OtherCollection{label, true, false};
        impl_->register_subtree(collection_path(name));
    });
}

// Unknown names are ignored, and so is "login", whose state is part of the behaviour.
void FakeSecretService::set_collection(const std::string& name, bool open, bool locked) {
    impl_->on_loop([&] {
        auto it = impl_->others.find(name);
        if (it == impl_->others.end()) return;
        it->second.open = open;
        it->second.locked = locked;
    });
}

// Dismiss turns the open prompts down; any other answer accepts them. Those the client has
// dismissed meanwhile are done and are skipped.
void FakeSecretService::answer_open_prompts(Answer answer) {
    impl_->on_loop([&] {
        for (const auto& path : impl_->unanswered) {
            auto it = impl_->prompts.find(std::atoi(path.c_str() + std::strlen(kPromptRoot) + 1));
            if (it != impl_->prompts.end() && !it->second.done)
                impl_->complete(path, it->second, answer == Answer::dismiss);
        }
        impl_->unanswered.clear();
    });
}

// Leaves the bus and returns on a new connection, so clients see the name lose its owner and gain
// one. Sessions, prompts and wallet handles are gone. With written_on_sync the items fall back to
// the last sync, so an item created after it is lost; without it they all survive.
void FakeSecretService::restart() {
    impl_->on_loop([&] {
        impl_->answer_held();
        impl_->go_down();
        impl_->sessions.clear();
        impl_->prompts.clear();
        impl_->unanswered.clear();
        impl_->handles.clear();
        if (impl_->behaviour.written_on_sync) impl_->items = impl_->on_disk;
        impl_->come_up();
    });
}

// The service stays up, but the next use of an old session gets the chosen error, and the client
// has to open a new one.
void FakeSecretService::forget_sessions(LostSession how) {
    impl_->on_loop([&] {
        impl_->sessions.clear();
        impl_->lost_session = how;
    });
}

// Moves the extra name: the old one is released first, so passing the same name again works. An
// empty string only releases.
void FakeSecretService::also_own(const std::string& name) {
    impl_->on_loop([&] {
        if (!impl_->also_owned.empty()) impl_->disown(impl_->also_owned);
        impl_->also_owned = name;
        if (!name.empty()) impl_->own(name);
    });
}

// Plants an item as if another program had stored it: access is not granted yet, so confirm_access
// applies to it. It goes to disk as well and survives a restart without a sync. Existing items are
// not replaced, so calling it twice makes duplicates.
void FakeSecretService::put(const std::string& service, const std::string& account, std::vector<uint8_t> secret,
                            const std::string& collection, std::optional<uint64_t> modified) {
    impl_->on_loop([&] {
        Item item;
        item.collection = collection;
        item.attributes = {{"service", service}, {"account", account}, {"xdg:schema", "app.kelmor.desktop"}};
        item.label = account;
        item.secret = std::move(secret);
        item.modified = modified ? *modified : static_cast<uint64_t>(g_get_real_time() / G_USEC_PER_SEC);
        const int id = ++impl_->next_item;
        impl_->on_disk[id] = item;
        impl_->items[id] = std::move(item);
    });
}

// The name is not checked. If it is unknown or its collection is closed, the alias names nothing.
void FakeSecretService::make_default(const std::string& collection) {
    impl_->on_loop([&] { impl_->default_name = collection; });
}

// Looks straight into the map, past locks, consent and closed collections. Among duplicates the
// highest id wins, as later matches overwrite earlier ones.
std::optional<std::vector<uint8_t>> FakeSecretService::peek(const std::string& service, const std::string& account,
                                                            const std::string& collection) const {
    std::optional<std::vector<uint8_t>> out;
    impl_->on_loop([&] {
        for (const auto& [id, item] : impl_->items)
            if (item.collection == collection && Impl::matches(item, {{"service", service}, {"account", account}}))
                out = item.secret;
    });
    return out;
}

size_t FakeSecretService::item_count() const {
    size_t n = 0;
    impl_->on_loop([&] { n = impl_->items.size(); });
    return n;
}

// A method that was not called gives 0. Counting starts over at reset, but not at restart.
size_t FakeSecretService::calls(std::string_view method) const {
    size_t n = 0;
    impl_->on_loop([&] {
        auto it = impl_->counts.find(method);
        n = it == impl_->counts.end() ? 0 : it->second;
    });
    return n;
}

size_t FakeSecretService::client_dismissals() const {
    size_t n = 0;
    impl_->on_loop([&] { n = impl_->dismissals; });
    return n;
}

// Counts Prompt calls on prompts still open, also those that stay unanswered.
size_t FakeSecretService::prompts_shown() const {
    size_t n = 0;
    impl_->on_loop([&] { n = impl_->shown; });
    return n;
}

namespace {
// Borrowed from the environment object, which owns the service.
FakeSecretService* environment_service = nullptr;
}  // namespace

void FakeSecretServiceEnvironment::SetUp() {
    bus_ = std::make_unique<PrivateBus>();
    service_ = std::make_unique<FakeSecretService>(bus_->address());
    environment_service = service_.get();
}

// The pointer is cleared before the service goes, and the service before the bus, as its thread
// still has a connection to close.
void FakeSecretServiceEnvironment::TearDown() {
    environment_service = nullptr;
    service_.reset();
    bus_.reset();
}

// Null before SetUp and after TearDown.
FakeSecretService* FakeSecretServiceEnvironment::service() { return environment_service; }

}  // namespace kelmor::testing
