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

constexpr const char* kWatcherXml = "<node><interface name='org.kde.StatusNotifierWatcher'>"
                                    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                                    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                                    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                                    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                                    "<property name='ProtocolVersion' type='i' access='read'/>"
                                    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
                                    "<signal name='StatusNotifierHostRegistered'/>"
                                    "</interface></node>";

}  // namespace

struct TrayBus::Watcher {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool owned = false;
    std::vector<std::string> items;
    // A held watcher's calls not answered, in the order they came, and
    // whether each asks for a host.
    std::vector<std::pair<GDBusMethodInvocation*, bool>> held;

    ~Watcher() {
        g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
        for (auto& [invocation, question] : held) g_object_unref(invocation);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Answers the calls held up to and including the first question for a
    // host (GDBus sends the answers from any thread).
    void answer_first_question() {
        std::lock_guard lock(mutex);
        const auto first = std::find_if(held.begin(), held.end(), [](const auto& h) { return h.second; });
        if (first == held.end()) return;
        const auto end = first + 1;
        for (auto it = held.begin(); it != end; ++it) {
            auto [invocation, question] = *it;
            if (question)
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_boolean(TRUE)));
            else g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        // return_value took the references.
        held.erase(held.begin(), end);
    }
};

TrayBus::TrayBus(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
}

TrayBus::~TrayBus() {
    watcher_.reset();
    if (connection_) g_object_unref(conn(connection_));
}

std::optional<std::vector<TrayItem>> TrayBus::items(const std::string& dest) {
    const auto menu = property(dest, "Menu");
    if (!menu) return std::nullopt;
    const std::string& path = *menu;
    GError* error = nullptr;

    const gchar* no_names[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        conn(connection_), dest.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!layout) {
        g_error_free(error);
        return std::nullopt;
    }
    std::vector<TrayItem> out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayItem item;
        g_variant_get_child(child, 0, "i", &item.id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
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
    if (!connection_) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), kItemPath,
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
}

std::optional<std::string> TrayBus::property(const std::string& dest, const std::string& name) {
    GVariant* value = item_property(dest, name);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

std::optional<bool> TrayBus::flag(const std::string& dest, const std::string& name) {
    GVariant* value = item_property(dest, name);
    if (!value) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    g_variant_unref(value);
    return out;
}

std::vector<std::string> TrayBus::methods(const std::string& dest) {
    std::vector<std::string> out;
    if (!connection_) return out;
    GVariant* r = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), kItemPath,
                                              "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return out;
    const gchar* xml = nullptr;
    g_variant_get(r, "(&s)", &xml);
    if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
        if (GDBusInterfaceInfo* item = g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem"))
            for (GDBusMethodInfo** m = item->methods; m && *m; ++m) out.emplace_back((*m)->name);
        g_dbus_node_info_unref(node);
    }
    g_variant_unref(r);
    return out;
}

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
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // The indicator exports its menu once the application's loop runs.
        std::this_thread::sleep_for(50ms);
    }
}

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
    GVariant* shown = g_dbus_connection_call_sync(conn(connection_), dest.c_str(), menu.c_str(),
                                                  "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!shown) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(shown);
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

bool TrayBus::serve_watcher(Answers answers) {
    if (!connection_ || watcher_) return false;
    watcher_ = std::make_unique<Watcher>();
    Watcher* w = watcher_.get();
    GDBusConnection* c = conn(connection_);
    w->thread = std::thread([w, c, answers] {
        g_main_context_push_thread_default(w->context);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // Without a property getter the properties' calls come to the
        // method handler too, to be held like the others.
        static const GDBusInterfaceVTable held = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* watcher = static_cast<Watcher*>(data);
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
                    std::lock_guard lock(watcher->mutex);
                    watcher->items.emplace_back(service);
                    watcher->changed.notify_all();
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer data) -> GVariant* {
                auto* watcher = static_cast<Watcher*>(data);
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                std::lock_guard lock(watcher->mutex);
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                for (const auto& i : watcher->items) g_variant_builder_add(&b, "s", i.c_str());
                return g_variant_builder_end(&b);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0],
                                          answers == Answers::Held ? &held : &vtable, w, nullptr, nullptr);
        g_dbus_node_info_unref(node);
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
    w->changed.wait_for(lock, 10s, [w] { return w->ready; });
    return w->owned;
}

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
    return watcher_->items.front();
}

}  // namespace kelmor::desktop::testing
