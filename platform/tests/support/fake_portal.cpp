/*
 * Answers the portal's Settings calls on a given bus from a thread of its own. The constructor
 * starts that thread and waits until serve reports, through settle, that the bus name is owned or
 * that a step failed. From then on the loop in serve dispatches on_call and on_get, while set
 * stores a new value and sends the signal from the caller's thread. The mutex guards state alone;
 * value is atomic because both threads use it. The destructor ends the loop, and serve then undoes
 * its bus work before the join.
 */
#include "support/fake_portal.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace kelmor::platform::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// GDBus checks a call against this description before it reaches on_call. With version 1 a ReadOne
// call is therefore refused by GDBus itself, and on_call needs no check of the version.
std::string interface_xml(int version) {
    std::string xml = "<node><interface name='org.freedesktop.portal.Settings'>"
                      "<method name='ReadAll'><arg type='as' direction='in'/>"
                      "<arg type='a{sa{sv}}' direction='out'/></method>"
                      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                      "<arg type='v' direction='out'/></method>";
    if (version >= 2)
        xml += "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
               "<arg type='v' direction='out'/></method>";
    xml += "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
           "<property name='version' type='u' access='read'/></interface></node>";
    return xml;
}

}  // namespace

struct FakePortal::Impl {
    int version;
    std::atomic<std::uint32_t> value;
    // A context of its own keeps the callbacks on the service thread, whatever the test does with
    // the default context. It must be declared before loop, which is made from it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    enum class State { starting, owned, failed } state = State::starting;

    Impl(int v, std::uint32_t initial) : version(v), value(initial) {}

    // The first outcome stays: a name lost after it was owned calls this with failed, and state
    // remains owned.
    void settle(State s) {
        std::lock_guard lock(mutex);
        if (state == State::starting) state = s;
        changed.notify_all();
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The list of namespaces in the call is not looked at; the answer is the one namespace
        // with its one key.
        if (std::strcmp(method, "ReadAll") == 0) {
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&keys, "{sv}", "color-scheme", g_variant_new_uint32(impl->value));
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
            g_variant_builder_add(&all, "{sa{sv}}", "org.freedesktop.appearance", &keys);
            // g_variant_new ends the outer builder, as adding keys to it ended the inner one, so
            // neither needs clearing.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
            return;
        }
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        // The & borrows both strings from parameters, so they are not freed here.
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        // With value 1, ReadOne answers (<uint32 1>) and Read answers (<<uint32 1>>). The new
        // variant is floating and is taken over by the one built around it.
        GVariant* v = g_variant_new_uint32(impl->value);
        // The old Read answers the value inside one more variant.
        if (std::strcmp(method, "Read") == 0) v = g_variant_new_variant(v);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
    }

    // The description has a single property, version, so its name is not compared.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer data) {
        return g_variant_new_uint32(static_cast<guint32>(static_cast<Impl*>(data)->version));
    }

    void serve(const std::string& address) {
        // GDBus delivers callbacks to the context that is the thread's default at registration, so
        // this comes before the connection, the object and the name.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // A private connection rather than the shared one, so it can be closed below. The
        // message-bus flag makes GDBus say Hello, without which the bus would grant no name.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(interface_xml(version).c_str(), &error)
                                         : nullptr;
        guint object = 0;
        guint owner = 0;
        if (node) {
            static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
            object = g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, this, nullptr,
                                                       &error);
            g_dbus_node_info_unref(node);
        }
        // The object is registered before the name is asked for, so a client that sees the name
        // finds the object there. After a failed step the later ones are skipped and object stays
        // 0.
        if (object) {
            // The bus's word arrives through the loop started below. As the request does not
            // queue, a name that is already taken leads to the lost callback and to failed.
            owner = g_bus_own_name_on_connection(
                connection, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->settle(State::owned); },
                +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->settle(State::failed); },
                this, nullptr);
        } else {
            settle(State::failed);
        }
        if (error) g_error_free(error);
        // Runs after a failure too, so the destructor has a loop to end in either case.
        g_main_loop_run(loop);
        if (owner) g_bus_unown_name(owner);
        if (object) g_dbus_connection_unregister_object(connection, object);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context);
    }
};

FakePortal::FakePortal(const std::string& bus_address, int version, std::uint32_t color_scheme)
    : impl_(std::make_unique<Impl>(version, color_scheme)) {
    // The address is copied into the thread, which does not depend on the caller's string.
    impl_->thread = std::thread([impl = impl_.get(), bus_address] { impl->serve(bus_address); });
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, 20s, [&] { return impl_->state != Impl::State::starting; });
}

FakePortal::~FakePortal() {
    g_main_context_invoke(
        impl_->context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // serve uses the loop and the context until it returns, so they are released after the join.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool FakePortal::serving() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == Impl::State::owned;
}

void FakePortal::set(std::uint32_t color_scheme) {
    // Stored before the signal goes out: a client that reads again on the signal gets the new
    // value. Without a connection, storing is all that happens.
    impl_->value = color_scheme;
    if (!impl_->connection) return;
    g_dbus_connection_emit_signal(
        impl_->connection, nullptr, kPath, kInterface, "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(color_scheme)),
        nullptr);
}

}  // namespace kelmor::platform::testing
