/*
 * Plays the desktop's side of the tray protocol on a D-Bus session bus. One connection makes
 * blocking calls that read an item's properties and menu and click its entries. On request a
 * watcher runs on a thread with its own main loop and connection, either answering at once or
 * holding calls until the test releases them. A recorder of the same build collects a sender's
 * signals. Both threads pass their findings to the test under a mutex and wake it through a
 * condition variable, and both report ready before the test goes on.
 */
#include "support/tray_bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmor::desktop::testing {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem/main";

GDBusConnection* conn(void* c) { return static_cast<GDBusConnection*>(c); }

// GDBus checks incoming calls against this description and refuses undeclared members and wrong
// argument types itself, so the handlers can unpack their parameters without checking them.
constexpr const char* kWatcherXml = "<node><interface name='org.kde.StatusNotifierWatcher'>"
                                    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                                    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                                    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                                    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                                    "<property name='ProtocolVersion' type='i' access='read'/>"
                                    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
                                    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
                                    "<signal name='StatusNotifierHostRegistered'/>"
                                    "<signal name='StatusNotifierHostUnregistered'/>"
                                    "</interface></node>";

// A thread that runs a main loop of its own, and what it tells the test.
struct LoopThread {
    // A context of its own keeps the callbacks on this thread: GDBus delivers to the context that
    // was the thread's default when the object was registered or the signal subscribed.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;

    // May be called more than once: after the first join the thread is no longer joinable.
    void stop() {
        g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
    }
    ~LoopThread() {
        stop();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

}  // namespace

struct TrayBus::Watcher : LoopThread {
    GDBusConnection* connection = nullptr;  // its own: a restart gives another unique name
    bool ready = false;
    bool owned = false;
    bool host = true;  // a host is registered with it
    std::vector<std::string> items;
    // A held watcher's calls not answered, in the order they came, and
    // whether each asks for a host.
    std::vector<std::pair<GDBusMethodInvocation*, bool>> held;

    // Stopped here and not left to the base destructor, because the handlers on the loop use items
    // and held, which are destroyed before the base destructor runs.
    ~Watcher() {
        stop();
        for (auto& [invocation, question] : held) g_object_unref(invocation);
        // Closed, so the bus drops its name at once.
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    // Answers the calls held up to and including the first question for a
    // host (GDBus sends the answers from any thread).
    void answer_first_question() {
        // With a registration, a question and a second registration held, the first two are
        // answered and the last stays held. With no question among them nothing is answered, not
        // even the registrations.
        std::lock_guard lock(mutex);
        const auto first = std::find_if(held.begin(), held.end(), [](const auto& h) { return h.second; });
        if (first == held.end()) return;
        const auto end = first + 1;
        for (auto it = held.begin(); it != end; ++it) {
            auto [invocation, question] = *it;
            // The reply must fit the call: a property read expects its value boxed in a variant, a
            // registration expects an empty reply.
            if (question)
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_boolean(TRUE)));
            else g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        // return_value took the references.
        held.erase(held.begin(), end);
    }
};

namespace {

// Opens a private connection instead of the process's shared one, so each caller gets its own
// unique name on the bus. Null when the connection fails; the reason is dropped.
GDBusConnection* connect_to(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return c;
}

}  // namespace

TrayBus::TrayBus(const std::string& address) : address_(address), connection_(connect_to(address)) {}

TrayBus::~TrayBus() {
    // The watcher goes first, which joins its thread and closes its connection.
    watcher_.reset();
    if (connection_) g_object_unref(conn(connection_));
}

// Reads the top level of the item's menu in the order the application lists it. The menu's path is
// asked for on each call, so a replaced menu is followed. No value means the item or its menu did
// not answer; an empty list means a menu without entries.
std::optional<std::vector<TrayItem>> TrayBus::items(const std::string& dest) {
    const auto menu = property(dest, "Menu");
    if (!menu) return std::nullopt;
    const std::string& path = *menu;
    GError* error = nullptr;

    const gchar* no_names[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks for
    // all properties. The call gives up after 5000 ms.
    GVariant* layout = g_dbus_connection_call_sync(
        conn(connection_), dest.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!layout) {
        g_error_free(error);
        return std::nullopt;
    }
    std::vector<TrayItem> out;
    // The reply is a revision number followed by the root node, and a node is its id, its
    // properties and its children. Hence child 1 of the reply, then child 2 of the root.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children travel as an array of variants, so each one has to be unboxed before its fields
        // can be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayItem item;
        g_variant_get_child(child, 0, "i", &item.id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // The label is borrowed from props, so it is copied into the item before props is
        // released. An entry without a label, such as a separator, is still listed.
        if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
        out.push_back(item);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
}

// A property of the item, or null.
GVariant* TrayBus::item_property(const std::string& dest, const std::string& name) {
    // Null covers every failure alike: no connection, no such name or property, or no answer
    // within five seconds. The caller owns the value returned and must unref it.
    if (!connection_) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), kItemPath,
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    // Unboxing takes a new reference to the inner value, so it outlives the reply released next.
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
}

std::optional<std::string> TrayBus::property(const std::string& dest, const std::string& name) {
    GVariant* value = item_property(dest, name);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    // Both types are accepted because Menu is an object path while other properties are plain
    // strings. A value of another type gives no result, as a missing property does.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

std::optional<bool> TrayBus::flag(const std::string& dest, const std::string& name) {
    GVariant* value = item_property(dest, name);
    if (!value) return std::nullopt;
    // Stays empty for a value that is not a boolean, so a caller can tell a false flag from one
    // that is missing or of the wrong type.
    std::optional<bool> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    g_variant_unref(value);
    return out;
}

std::vector<std::string> TrayBus::methods(const std::string& dest) {
    return members(dest, kItemPath, "org.kde.StatusNotifierItem").methods;
}

// Asks the object to describe itself and collects what it declares for one interface. The result
// is empty both when the object does not answer and when it does not list that interface.
TrayBus::Members TrayBus::members(const std::string& dest, const std::string& path, const std::string& interface) {
    Members out;
    if (!connection_) return out;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), path.c_str(),
                                              "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return out;
    const gchar* xml = nullptr;
    // The text is borrowed from the reply, which therefore has to live until the parsing below is
    // done.
    g_variant_get(r, "(&s)", &xml);
    if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
        if (GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, interface.c_str())) {
            // These arrays end with a null entry, and the array itself is null when the interface
            // declares none of that kind, so both are tested. The names are copied because they go
            // away with node.
            for (GDBusMethodInfo** m = info->methods; m && *m; ++m) out.methods.emplace_back((*m)->name);
            for (GDBusSignalInfo** m = info->signals; m && *m; ++m) out.signals.emplace_back((*m)->name);
            for (GDBusPropertyInfo** m = info->properties; m && *m; ++m) out.properties[(*m)->name] = (*m)->signature;
        }
        g_dbus_node_info_unref(node);
    }
    g_variant_unref(r);
    return out;
}

// Gives the types of the values actually sent, where members() gives the declared ones; comparing
// the two shows a property whose value does not match its description.
std::map<std::string, std::string> TrayBus::property_types(const std::string& dest, const std::string& path,
                                                           const std::string& interface) {
    std::map<std::string, std::string> out;
    if (!connection_) return out;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), path.c_str(),
                                              "org.freedesktop.DBus.Properties", "GetAll",
                                              g_variant_new("(s)", interface.c_str()), G_VARIANT_TYPE("(a{sv})"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return out;
    GVariantIter* all = nullptr;
    g_variant_get(r, "(a{sv})", &all);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // The name is borrowed from the reply, but the value comes with a reference of its own on
    // every round and is released in the loop.
    while (g_variant_iter_next(all, "{&sv}", &name, &value)) {
        out[name] = g_variant_get_type_string(value);
        g_variant_unref(value);
    }
    g_variant_iter_free(all);
    g_variant_unref(r);
    return out;
}

std::optional<std::string> TrayBus::tooltip_title(const std::string& dest) {
    GVariant* value = item_property(dest, "ToolTip");
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    // The type is checked first, since reading a child of an unexpected shape would abort. Child 0
    // is the icon's name, child 1 its pictures, child 2 the title and child 3 the longer text.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        GVariant* title = g_variant_get_child_value(value, 2);
        out = g_variant_get_string(title, nullptr);
        g_variant_unref(title);
    }
    g_variant_unref(value);
    return out;
}

// Sends any method call with its arguments written as GVariant text, which must be a tuple such as
// "(0, 0)". No value means success; otherwise the result is the error, so a test can compare it
// directly.
std::optional<std::string> TrayBus::call(const std::string& dest, const std::string& path, const std::string& interface,
                                         const std::string& method, const std::string& text) {
    if (!connection_) return "no connection";
    GError* error = nullptr;
    // No type is given, so it is inferred from the text: a bare number is read as int32, and other
    // integer types need a prefix such as "uint32 0".
    GVariant* args = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    if (!args) {
        std::string message = error->message;
        g_error_free(error);
        return message;
    }
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), path.c_str(), interface.c_str(),
                                              method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              &error);
    if (r) {
        g_variant_unref(r);
        return std::nullopt;
    }
    // An error sent by the other side has a D-Bus name, such as
    // org.freedesktop.DBus.Error.UnknownMethod. A failure without one is given by its message
    // instead.
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote ? remote : error->message;
    g_free(remote);
    g_error_free(error);
    return name;
}

std::optional<std::string> TrayBus::menu_event(const std::string& dest, int id, const std::string& event) {
    const std::string menu = property(dest, "Menu").value_or("");
    if (menu.empty()) return "no menu";
    // A new variant has a floating reference, which printing does not take; sinking it makes the
    // unref below the matching release.
    GVariant* event_args = g_variant_ref_sink(g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u));
    // Printed with type annotations, because call() parses the text again and must get the same
    // types back. Id 3 with "clicked" becomes (3, 'clicked', <0>, uint32 0); without the prefix
    // the timestamp would come back as int32 and the signature would be wrong.
    gchar* args = g_variant_print(event_args, TRUE);
    g_variant_unref(event_args);
    auto out = call(dest, menu, "com.canonical.dbusmenu", "Event", args);
    g_free(args);
    return out;
}

// Does what a host does on a primary click on the icon, at position 0, 0. True once the item has
// replied without an error.
bool TrayBus::activate_item(const std::string& dest) {
    if (!connection_) return false;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), kItemPath, "org.kde.StatusNotifierItem",
                                              "Activate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

std::optional<std::vector<TrayItem>> TrayBus::wait_items(const std::string& dest, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto got = items(dest)) return got;
        // Checked after a try, so even a zero timeout asks once. A single try can block on its own
        // calls, so the whole wait may run past the timeout.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // The indicator exports its menu once the application's loop runs.
        std::this_thread::sleep_for(50ms);
    }
}

// Waits for exactly these labels in this order; an extra, missing or moved entry keeps it waiting.
// A menu that cannot be read yet is simply tried again.
bool TrayBus::wait_labels(const std::string& dest, const std::vector<std::string>& labels,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto got = items(dest)) {
            std::vector<std::string> now;
            for (const auto& i : *got) now.push_back(i.label);
            if (now == labels) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Clicks the first entry with this label, using the id from a fresh read of the menu. False when
// the menu cannot be read or has no such label.
bool TrayBus::click(const std::string& dest, const std::string& label) {
    auto got = items(dest);
    if (!got) return false;
    for (const auto& item : *got)
        if (item.label == label) return activate(dest, item.id);
    return false;
}

bool TrayBus::activate(const std::string& dest, int id) {
    if (!connection_) return false;
    // As a host does: the menu is about to be shown, then the item is clicked.
    const std::string menu = property(dest, "Menu").value_or("");
    if (menu.empty()) return false;
    GError* error = nullptr;
    // Announced for the root, id 0. Some applications fill their menu only at this point; an error
    // here means the click is not sent.
    GVariant* shown = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), menu.c_str(),
                                                  "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!shown) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(shown);
    // From here on the result is true: it says that the click was sent, not that the application
    // accepted it. menu_event reports the error instead.
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                              "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
        // Quit may end the process before it answers.
        g_error_free(error);
        return true;
    }
    g_variant_unref(r);
    return true;
}

// Takes the watcher's well-known name on the bus and returns whether it got it. Only one watcher
// is kept at a time; another call is refused until restart_watcher drops the first.
bool TrayBus::serve_watcher(Answers answers, Host host) {
    if (!connection_ || watcher_) return false;
    watcher_ = std::make_unique<Watcher>();
    Watcher* w = watcher_.get();
    w->host = host == Host::Registered;
    const std::string address = address_;
    w->thread = std::thread([w, address, answers] {
        g_main_context_push_thread_default(w->context);
        // Made here, so that its calls come to this thread's loop.
        GDBusConnection* c = connect_to(address);
        if (!c) {
            std::lock_guard lock(w->mutex);
            // Ready is set on failure as well, so the caller stops waiting at once and finds owned
            // still false.
            w->ready = true;
            w->changed.notify_all();
            g_main_context_pop_thread_default(w->context);
            return;
        }
        // Stored before ready is set under the mutex, so a caller that has seen ready also sees
        // the connection.
        w->connection = c;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // Without a property getter the properties' calls come to the
        // method handler too, to be held like the others.
        static const GDBusInterfaceVTable held = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
                // GDBus takes plain function pointers, so the handlers capture nothing and get the
                // watcher as the user data given at registration.
                auto* watcher = static_cast<Watcher*>(data);
                // Any single property read counts as a question for a host, whichever property it
                // names.
                const bool question = g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 &&
                                      g_strcmp0(method, "Get") == 0;
                std::lock_guard lock(watcher->mutex);
                watcher->held.emplace_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)), question);
                watcher->changed.notify_all();
            },
            nullptr,
            nullptr,
            {}};
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* watcher = static_cast<Watcher*>(data);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    // The service name is kept as the caller sent it, in order of arrival, and
                    // repeats are kept too.
                    std::lock_guard lock(watcher->mutex);
                    watcher->items.emplace_back(service);
                    watcher->changed.notify_all();
                }
                // Every declared method gets this empty reply; a host that registers is answered
                // but not recorded.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer data) -> GVariant* {
                auto* watcher = static_cast<Watcher*>(data);
                std::lock_guard lock(watcher->mutex);
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
                    return g_variant_new_boolean(watcher->host);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                // What remains is the list of registered items. The builder is given its type
                // first, so that no items still makes a valid empty array of strings.
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                for (const auto& i : watcher->items) g_variant_builder_add(&b, "s", i.c_str());
                return g_variant_builder_end(&b);
            },
            nullptr,
            {}};
        // Exported before the name is requested, so whoever sees the name appear finds the object
        // already there. Calls that arrive early wait for the loop to run.
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0],
                                          answers == Answers::Held ? &held : &vtable, w, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Flag 4 asks the bus not to queue the request when the name is taken, and reply 1 means
        // this connection is now the owner. With another watcher running the reply is 3 and owned
        // stays false; no reply leaves 0, with the same result.
        GVariant* r = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        guint32 answer = 0;
        if (r) {
            g_variant_get(r, "(u)", &answer);
            g_variant_unref(r);
        }
        {
            std::lock_guard lock(w->mutex);
            w->ready = true;
            w->owned = answer == 1;
            w->changed.notify_all();
        }
        g_main_loop_run(w->loop);
        g_main_context_pop_thread_default(w->context);
    });
    std::unique_lock lock(w->mutex);
    // The wait lets go of the mutex so the thread can report. If ten seconds pass without a
    // report, owned is still false and that is returned.
    w->changed.wait_for(lock, 10s, [w] { return w->ready; });
    return w->owned;
}

void TrayBus::register_host() {
    if (!watcher_ || !watcher_->connection) return;
    {
        std::lock_guard lock(watcher_->mutex);
        // Set before the signal goes out, so a client that reads the property again on hearing the
        // signal gets true.
        watcher_->host = true;
    }
    g_dbus_connection_emit_signal(watcher_->connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered", nullptr, nullptr);
    // Emitting only queues the message; the flush has it written to the bus before the test goes
    // on.
    g_dbus_connection_flush_sync(watcher_->connection, nullptr, nullptr);
}

bool TrayBus::restart_watcher() {
    // The old watcher must be gone first: serve_watcher refuses while one exists, and its closed
    // connection frees the name for the new one. The new watcher starts with no items, so an
    // application has to register again to be seen.
    watcher_.reset();
    return serve_watcher();
}

// Of use with held answers only, since a watcher that answers at once holds nothing. The question
// stays held afterwards, until answer_first_question releases it.
bool TrayBus::wait_host_question(std::chrono::milliseconds timeout) {
    if (!watcher_) return false;
    std::unique_lock lock(watcher_->mutex);
    return watcher_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(watcher_->held.begin(), watcher_->held.end(), [](const auto& h) { return h.second; });
    });
}

void TrayBus::answer_first_question() {
    if (watcher_) watcher_->answer_first_question();
}

std::optional<std::string> TrayBus::wait_registered(std::chrono::milliseconds timeout) {
    if (!watcher_) return std::nullopt;
    std::unique_lock lock(watcher_->mutex);
    if (!watcher_->changed.wait_for(lock, timeout, [&] { return !watcher_->items.empty(); })) return std::nullopt;
    // The first registration, not the latest. It stays recorded, so a later call returns the same
    // name at once.
    return watcher_->items.front();
}

struct BusSignals::Recorder : LoopThread {
    bool ready = false;
    std::vector<Signal> signals;
};

// Returns once the subscription is in place or ten seconds have passed, so a signal the test
// provokes after a normal return is not missed.
BusSignals::BusSignals(const std::string& address, const std::string& sender)
    : recorder_(std::make_unique<Recorder>()) {
    Recorder* r = recorder_.get();
    r->thread = std::thread([r, address, sender] {
        g_main_context_push_thread_default(r->context);
        GDBusConnection* c = connect_to(address);
        guint subscription = 0;
        if (c) {
            // By the sender's unique name, as a host that read the item knows it.
            GVariant* owner = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetNameOwner",
                                                          g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(s)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            const gchar* unique = nullptr;
            // Borrowed from owner, which is why owner is released only after the subscription has
            // been made. A name without an owner falls back to the name as given.
            if (owner) g_variant_get(owner, "(&s)", &unique);
            // The null filters leave interface, member, path and first argument open, so
            // everything this sender emits is recorded.
            subscription = g_dbus_connection_signal_subscribe(
                c, unique ? unique : sender.c_str(), nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
                    GVariant* args, gpointer data) {
                    auto* rec = static_cast<Recorder*>(data);
                    // Arguments are kept as text without type annotations; a single string reads
                    // ('text',).
                    gchar* printed = g_variant_print(args, FALSE);
                    std::lock_guard lock(rec->mutex);
                    rec->signals.push_back({path, interface, member, printed});
                    g_free(printed);
                    rec->changed.notify_all();
                },
                r, nullptr);
            if (owner) g_variant_unref(owner);
            // The match rule is in place once the bus has answered a call after it.
            GVariant* ping = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (ping) g_variant_unref(ping);
        }
        {
            std::lock_guard lock(r->mutex);
            // Also reached without a connection; then nothing is ever recorded and wait() runs
            // into its timeout.
            r->ready = true;
            r->changed.notify_all();
        }
        if (c) {
            // Blocks until stop() quits the loop. The subscription and the connection are then
            // taken down on the thread that made them.
            g_main_loop_run(r->loop);
            g_dbus_connection_signal_unsubscribe(c, subscription);
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_main_context_pop_thread_default(r->context);
    });
    std::unique_lock lock(r->mutex);
    r->changed.wait_for(lock, 10s, [r] { return r->ready; });
}

// Defined here because the unique_ptr needs the complete Recorder to delete it.
BusSignals::~BusSignals() = default;

// Finds the match that comes after skip earlier ones, counting signals recorded before the call.
// To wait for a new one, a test passes the number it has already seen.
std::optional<BusSignals::Signal> BusSignals::wait(const std::string& interface, const std::string& member,
                                                   std::size_t skip, std::chrono::milliseconds timeout) {
    std::unique_lock lock(recorder_->mutex);
    std::optional<Signal> found;
    recorder_->changed.wait_for(lock, timeout, [&] {
        // Each wake-up scans from the start again, so the count starts over. Only matches advance
        // it: for NewIcon, NewTitle, NewIcon and skip 1, looking for NewIcon, the third signal is
        // found.
        std::size_t n = 0;
        for (const auto& s : recorder_->signals)
            if (s.interface == interface && s.member == member && n++ == skip) {
                found = s;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<BusSignals::Signal> BusSignals::seen() {
    // A copy is returned, so the test can go through it while more signals arrive.
    std::lock_guard lock(recorder_->mutex);
    return recorder_->signals;
}

}  // namespace kelmor::desktop::testing
