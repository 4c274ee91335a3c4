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

[[noreturn]] void bus_failed(const std::string& what) {
    std::fprintf(stderr, "kelmor: the test's own dbus-daemon: %s\n", what.c_str());
    std::abort();
}

}  // namespace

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
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) bus_failed("no pipe");
    // Its only words as root are about the fd limit it may not raise.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    try {
        pid_ = start_child({program->string(), "--config-file=" + config, "--nofork", "--print-address=1"},
                           current_env(), out[1], quiet);
    } catch (const std::exception& e) {
        bus_failed(std::string("cannot start dbus-daemon: ") + e.what());
    }
    if (quiet >= 0) ::close(quiet);
    ::close(out[1]);
    char buf[512];
    std::string line;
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

PrivateBus::~PrivateBus() {
    // The process's shared session connection (libsecret's) outlives the
    // bus: its end must not end the process.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
    }
    ::kill(-pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kAliasRoot = "/org/freedesktop/secrets/aliases";
constexpr const char* kPromptRoot = "/org/freedesktop/secrets/prompt";
constexpr const char* kSessionRoot = "/org/freedesktop/secrets/session";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";

constexpr const char* kIntrospection = R"(<node>
 <interface name='org.freedesktop.Secret.Service'>
  <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>
   <arg type='v' direction='out'/><arg type='o' direction='out'/></method>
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
 </interface>
 <interface name='org.freedesktop.Secret.Prompt'>
  <method name='Prompt'><arg type='s' direction='in'/></method>
  <method name='Dismiss'/>
  <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
 </interface>
 <interface name='org.freedesktop.Secret.Session'>
  <method name='Close'/>
 </interface>
</node>)";

using Attributes = std::map<std::string, std::string>;

struct Item {
    Attributes attributes;
    std::string label;
    std::vector<uint8_t> secret;
    bool authorized = false;  // this client may read it
    bool refused = false;     // the user said no once; asked again, the answer is no at once
};

struct Prompt {
    enum class Kind : uint8_t { unlock, access, deletion } kind;
    std::vector<int> items;  // the items it is about (access, deletion)
    bool done = false;
};

std::string item_path(int id) { return std::string(kCollectionPath) + "/" + std::to_string(id); }

// The item id of a path below the collection, or 0.
int item_id(const char* path) {
    const size_t root = std::strlen(kCollectionPath);
    if (std::strncmp(path, kCollectionPath, root) != 0 || path[root] != '/') return 0;
    return std::atoi(path + root + 1);
}

}  // namespace

struct FakeSecretService::Impl {
    explicit Impl(const std::string& address) : context(g_main_context_new()) {
        std::promise<void> ready;
        thread = std::thread([this, address, &ready] { run(address, ready); });
        ready.get_future().wait();
    }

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
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        auto future = job.done.get_future();
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->fn();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        future.wait();
    }

    void run(const std::string& address, std::promise<void>& ready) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) fail("cannot connect to the test bus", error);
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!info) fail("bad introspection", error);

        static const GDBusInterfaceVTable vtable = {&Impl::method, &Impl::get_property, nullptr, {}};
        static const GDBusSubtreeVTable subtree = {&Impl::enumerate, &Impl::introspect, &Impl::dispatch, {}};
        registrations.push_back(g_dbus_connection_register_object(
            bus, kServicePath, g_dbus_node_info_lookup_interface(info, kServiceInterface), &vtable, this, nullptr,
            &error));
        if (!registrations.back()) fail("cannot register the service", error);
        for (const char* root : {kCollectionPath, kAliasRoot, kPromptRoot, kSessionRoot}) {
            subtrees.push_back(g_dbus_connection_register_subtree(
                bus, root, &subtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this, nullptr, &error));
            if (!subtrees.back()) fail("cannot register a subtree", error);
        }
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        if (!owned) fail("cannot own org.freedesktop.secrets", error);
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        if (reply != 1) fail("org.freedesktop.secrets is owned already", nullptr);
        ready.set_value();

        while (!quit) g_main_context_iteration(context, TRUE);

        for (guint id : registrations) g_dbus_connection_unregister_object(bus, id);
        for (guint id : subtrees) g_dbus_connection_unregister_subtree(bus, id);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(info);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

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
        auto* me = static_cast<Impl*>(self);
        GVariant* v = me->property(path, interface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
    }

    static char** enumerate(GDBusConnection*, const char*, const char*, gpointer) { return g_new0(char*, 1); }

    static GDBusInterfaceInfo** introspect(GDBusConnection*, const char*, const char* root, const char* node,
                                           gpointer self) {
        const char* name = interface_at(root, node);
        auto** out = g_new0(GDBusInterfaceInfo*, 2);
        if (name)
            out[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(static_cast<Impl*>(self)->info, name));
        return out;
    }

    static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const char*, const char* root, const char* interface,
                                                const char* node, gpointer* out_self, gpointer self) {
        static const GDBusInterfaceVTable vtable = {&Impl::method, &Impl::get_property, nullptr, {}};
        const char* name = interface_at(root, node);
        if (!name || std::strcmp(name, interface) != 0) return nullptr;
        *out_self = self;
        return &vtable;
    }

    // Which interface an object of a subtree has: the collection at its
    // root, items below it, prompts and sessions below theirs.
    static const char* interface_at(const char* path, const char* node) {
        const std::string_view p(path);
        if (p.starts_with(kCollectionPath)) return node ? kItemInterface : kCollectionInterface;
        if (!node) return nullptr;
        // libsecret files into "default" through the alias's own object.
        if (p.starts_with(kAliasRoot)) return std::strcmp(node, "default") == 0 ? kCollectionInterface : nullptr;
        return p.starts_with(kPromptRoot) ? kPromptInterface : kSessionInterface;
    }

    bool readable(const Item& item) const {
        return !behaviour.locked && (!behaviour.confirm_access || item.authorized);
    }

    GVariant* property(const char* path, const char* interface, const char* name) {
        if (std::strcmp(interface, kServiceInterface) == 0 && std::strcmp(name, "Collections") == 0)
            return paths(behaviour.has_default ? std::vector<std::string>{kCollectionPath}
                                               : std::vector<std::string>{});
        if (std::strcmp(interface, kCollectionInterface) == 0) {
            if (std::strcmp(name, "Label") == 0) return g_variant_new_string("Login");
            if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(behaviour.locked);
            if (std::strcmp(name, "Items") == 0) {
                std::vector<std::string> all;
                for (const auto& [id, item] : items) all.push_back(item_path(id));
                return paths(all);
            }
        }
        if (std::strcmp(interface, kItemInterface) == 0) {
            auto it = items.find(item_id(path));
            if (it == items.end()) return nullptr;
            if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(!readable(it->second));
            if (std::strcmp(name, "Label") == 0) return g_variant_new_string(it->second.label.c_str());
            if (std::strcmp(name, "Attributes") == 0) return attributes_variant(it->second.attributes);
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

    static Attributes attributes_of(GVariant* dict) {
        Attributes out;
        GVariantIter iter;
        g_variant_iter_init(&iter, dict);
        const char* k = nullptr;
        const char* v = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out[k] = v;
        return out;
    }

    static bool matches(const Item& item, const Attributes& wanted) {
        for (const auto& [k, v] : wanted) {
            auto it = item.attributes.find(k);
            if (it == item.attributes.end() || it->second != v) return false;
        }
        return true;
    }

    void handle(const char* path, const char* interface, const char* member, GVariant* args,
                GDBusMethodInvocation* call) {
        ++counts[member];
        const bool is_search = std::strcmp(member, "SearchItems") == 0;
        if (behaviour.hold_calls || (is_search && behaviour.hold_locked_search && behaviour.locked)) {
            held.push_back(call);
            return;
        }
        if (std::strcmp(interface, kServiceInterface) == 0) return service_call(member, args, call);
        if (std::strcmp(interface, kCollectionInterface) == 0) {
            if (!behaviour.has_default && std::string_view(path).starts_with(kAliasRoot))
                return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                                  "no such collection");
            return create_item(args, call);
        }
        if (std::strcmp(interface, kItemInterface) == 0) return delete_item(item_id(path), call);
        if (std::strcmp(interface, kPromptInterface) == 0) return prompt_call(path, member, call);
        g_dbus_method_invocation_return_value(call, nullptr);  // Session.Close
    }

    void service_call(const char* member, GVariant* args, GDBusMethodInvocation* call) {
        if (std::strcmp(member, "OpenSession") == 0) {
            const char* algorithm = nullptr;
            g_variant_get_child(args, 0, "&s", &algorithm);
            if (std::strcmp(algorithm, "plain") != 0)
                return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                                  "only plain sessions here");
            session = std::string(kSessionRoot) + "/" + std::to_string(++next_session);
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
        }
        if (std::strcmp(member, "ReadAlias") == 0) {
            const char* alias = nullptr;
            g_variant_get_child(args, 0, "&s", &alias);
            const bool known = behaviour.has_default && std::strcmp(alias, "default") == 0;
            return g_dbus_method_invocation_return_value(call, g_variant_new("(o)", known ? kCollectionPath : "/"));
        }
        if (std::strcmp(member, "SearchItems") == 0) {
            VariantHolder dict(g_variant_get_child_value(args, 0));
            const Attributes wanted = attributes_of(dict.v);
            std::vector<std::string> unlocked, locked;
            if (behaviour.has_default) {
                for (const auto& [id, item] : items)
                    if (matches(item, wanted)) (readable(item) ? unlocked : locked).push_back(item_path(id));
            }
            return g_dbus_method_invocation_return_value(call,
                                                         g_variant_new("(@ao@ao)", paths(unlocked), paths(locked)));
        }
        if (std::strcmp(member, "Unlock") == 0) return unlock(args, call);
        if (std::strcmp(member, "GetSecrets") == 0) return get_secrets(args, call);
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", member);
    }

    void unlock(GVariant* args, GDBusMethodInvocation* call) {
        std::vector<std::string> done;
        bool collection_waits = false;
        std::vector<int> need_access;
        GVariantIter iter;
        VariantHolder objects(g_variant_get_child_value(args, 0));
        g_variant_iter_init(&iter, objects.v);
        const char* object = nullptr;
        while (g_variant_iter_next(&iter, "&o", &object)) {
            if (std::strcmp(object, kCollectionPath) == 0) {
                if (behaviour.locked) collection_waits = true;
                else done.emplace_back(object);
                continue;
            }
            auto it = items.find(item_id(object));
            if (it == items.end()) continue;
            if (behaviour.locked) collection_waits = true;
            else if (readable(it->second)) done.emplace_back(object);
            else if (!it->second.refused) need_access.push_back(it->first);
        }
        std::string prompt = "/";
        if (collection_waits) prompt = new_prompt({Prompt::Kind::unlock, {}});
        else if (!need_access.empty()) prompt = new_prompt({Prompt::Kind::access, need_access});
        g_dbus_method_invocation_return_value(call, g_variant_new("(@aoo)", paths(done), prompt.c_str()));
    }

    void get_secrets(GVariant* args, GDBusMethodInvocation* call) {
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
        VariantHolder objects(g_variant_get_child_value(args, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, objects.v);
        const char* object = nullptr;
        while (g_variant_iter_next(&iter, "&o", &object)) {
            auto it = items.find(item_id(object));
            if (it == items.end() || !readable(it->second) || behaviour.refuse_reads) continue;
            const auto& bytes = it->second.secret;
            GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
            GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
            g_variant_builder_add(&out, "{o(o@ay@ays)}", object, session.c_str(), none, value,
                                  "application/octet-stream");
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(a{o(oayays)})", &out));
    }

    void create_item(GVariant* args, GDBusMethodInvocation* call) {
        if (behaviour.locked)
            return g_dbus_method_invocation_return_dbus_error(call, kIsLocked, "the collection is locked");
        VariantHolder properties(g_variant_get_child_value(args, 0));
        VariantHolder secret(g_variant_get_child_value(args, 1));
        gboolean replace = FALSE;
        g_variant_get_child(args, 2, "b", &replace);
        Item item;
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
        VariantHolder value(g_variant_get_child_value(secret.v, 2));
        gsize size = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value.v, &size, 1));
        item.secret.assign(data, data + size);
        if (behaviour.drop_writes)
            return g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", item_path(9999).c_str(), "/"));
        int id = 0;
        if (replace) {
            for (auto& [existing, old] : items)
                if (old.attributes == item.attributes) id = existing;
        }
        if (id == 0) id = ++next_item;
        items[id] = std::move(item);
        g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", item_path(id).c_str(), "/"));
    }

    void delete_item(int id, GDBusMethodInvocation* call) {
        if (items.find(id) == items.end())
            return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                              "no such item");
        if (behaviour.locked) return g_dbus_method_invocation_return_dbus_error(call, kIsLocked, "the item is locked");
        if (behaviour.confirm_delete)
            return g_dbus_method_invocation_return_value(
                call, g_variant_new("(o)", new_prompt({Prompt::Kind::deletion, {id}}).c_str()));
        if (!behaviour.keep_deleted) items.erase(id);
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/"));
    }

    std::string new_prompt(Prompt prompt) {
        const int id = ++next_prompt;
        prompts[id] = std::move(prompt);
        return std::string(kPromptRoot) + "/" + std::to_string(id);
    }

    void prompt_call(const char* path, const char* member, GDBusMethodInvocation* call) {
        const int id = std::atoi(path + std::strlen(kPromptRoot) + 1);
        auto it = prompts.find(id);
        if (it == prompts.end())
            return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                              "no such prompt");
        g_dbus_method_invocation_return_value(call, nullptr);
        Prompt& prompt = it->second;
        if (prompt.done) return;
        if (std::strcmp(member, "Dismiss") == 0) {
            ++dismissals;
            return complete(path, prompt, true);
        }
        const Answer answer = prompt.kind == Prompt::Kind::unlock   ? behaviour.unlock
                              : prompt.kind == Prompt::Kind::access ? behaviour.access
                                                                    : behaviour.deletion;
        if (answer == Answer::never) return;
        complete(path, prompt, answer == Answer::dismiss);
    }

    void complete(const char* path, Prompt& prompt, bool dismissed) {
        prompt.done = true;
        std::vector<std::string> result;
        for (int id : prompt.items) {
            auto it = items.find(id);
            if (it == items.end()) continue;
            if (prompt.kind == Prompt::Kind::access) {
                if (dismissed) it->second.refused = true;
                else it->second.authorized = true;
                if (!dismissed) result.push_back(item_path(id));
            }
            if (prompt.kind == Prompt::Kind::deletion && !dismissed && !behaviour.keep_deleted) items.erase(it);
        }
        if (prompt.kind == Prompt::Kind::unlock && !dismissed) {
            behaviour.locked = false;
            result.emplace_back(kCollectionPath);
        }
        g_dbus_connection_emit_signal(
            bus, nullptr, path, kPromptInterface, "Completed",
            g_variant_new("(bv)", dismissed, paths(dismissed ? std::vector<std::string>{} : result)), nullptr);
    }

    void answer_held() {
        for (GDBusMethodInvocation* call : held)
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "the test moved on");
        held.clear();
    }

    struct VariantHolder {
        explicit VariantHolder(GVariant* value) : v(value) {}
        ~VariantHolder() { g_variant_unref(v); }
        VariantHolder(const VariantHolder&) = delete;
        VariantHolder& operator=(const VariantHolder&) = delete;
        GVariant* v;
    };

    GMainContext* context;
    std::thread thread;
    bool quit = false;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::vector<guint> registrations;
    std::vector<guint> subtrees;

    // Touched on the service's thread only.
    Behaviour behaviour;
    std::map<int, Item> items;
    std::map<int, Prompt> prompts;
    std::map<std::string, size_t, std::less<>> counts;
    std::vector<GDBusMethodInvocation*> held;
    size_t dismissals = 0;
    std::string session = "/";
    int next_item = 0;
    int next_prompt = 0;
    int next_session = 0;
};

FakeSecretService::FakeSecretService(const std::string& bus_address) : impl_(std::make_unique<Impl>(bus_address)) {}

FakeSecretService::~FakeSecretService() = default;

void FakeSecretService::reset(Behaviour behaviour) {
    impl_->on_loop([&] {
        impl_->answer_held();
        impl_->items.clear();
        impl_->prompts.clear();
        impl_->counts.clear();
        impl_->dismissals = 0;
        impl_->behaviour = behaviour;
    });
}

void FakeSecretService::set_behaviour(Behaviour behaviour) {
    impl_->on_loop([&] {
        impl_->behaviour = behaviour;
        if (!behaviour.hold_calls) impl_->answer_held();
    });
}

void FakeSecretService::put(const std::string& service, const std::string& account, std::vector<uint8_t> secret) {
    impl_->on_loop([&] {
        Item item;
        item.attributes = {{"service", service}, {"account", account}, {"xdg:schema", "app.kelmor.desktop"}};
        item.label = account;
        item.secret = std::move(secret);
        impl_->items[++impl_->next_item] = std::move(item);
    });
}

std::optional<std::vector<uint8_t>> FakeSecretService::peek(const std::string& service,
                                                            const std::string& account) const {
    std::optional<std::vector<uint8_t>> out;
    impl_->on_loop([&] {
        for (const auto& [id, item] : impl_->items)
            if (Impl::matches(item, {{"service", service}, {"account", account}})) out = item.secret;
    });
    return out;
}

size_t FakeSecretService::item_count() const {
    size_t n = 0;
    impl_->on_loop([&] { n = impl_->items.size(); });
    return n;
}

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

}  // namespace kelmor::testing
