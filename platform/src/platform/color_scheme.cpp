#include "platform/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>

namespace kelmor::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kDarkProperty = "gtk-application-prefer-dark-theme";

enum class Scheme { no_preference, dark, light };

// 1 dark, 2 light; anything else, another type included, is no preference.
// The old Read wraps the value in one more variant than ReadOne and the signal.
Scheme scheme_of(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    Scheme scheme = Scheme::no_preference;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        const guint32 n = g_variant_get_uint32(v);
        if (n == 1) scheme = Scheme::dark;
        else if (n == 2) scheme = Scheme::light;
    }
    g_variant_unref(v);
    return scheme;
}

void apply(Scheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    switch (scheme) {
        case Scheme::dark: g_object_set(settings, kDarkProperty, TRUE, nullptr); break;
        case Scheme::light: g_object_set(settings, kDarkProperty, FALSE, nullptr); break;
        // Back to what GTK had from the desktop's own configuration.
        case Scheme::no_preference: gtk_settings_reset_property(settings, kDarkProperty); break;
    }
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

struct DesktopColorScheme::Impl {
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = g_cancellable_new();
    guint subscription = 0;
    guint watch = 0;
    // Announced changes so far: a reply to a read made before the latest one is stale.
    std::uint64_t changes = 0;

    struct Read {
        Impl* impl;
        std::uint64_t changes;  // as the read was asked for
        bool newest;            // ReadOne; a portal older than it knows only Read
    };

    void read(bool newest, std::uint64_t seen) {
        g_dbus_connection_call(bus, kPortal, kPath, kSettings, newest ? "ReadOne" : "Read",
                               g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel, on_read, new Read{this, seen, newest});
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Read*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            if (call->changes == call->impl->changes) {
                GVariant* value = g_variant_get_child_value(reply, 0);
                apply(scheme_of(value));
                g_variant_unref(value);
            }
            g_variant_unref(reply);
        } else {
            // A cancelled call's owner is gone: nothing of it may be touched.
            // Any other failure (no such key, a portal without settings)
            // leaves GTK as it is.
            if (!cancelled(error) && call->newest && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
                call->impl->read(false, call->changes);
            g_error_free(error);
        }
        delete call;
    }

    static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
            auto* impl = static_cast<Impl*>(data);
            ++impl->changes;
            apply(scheme_of(value));
        }
        g_variant_unref(value);
    }
};

DesktopColorScheme::DesktopColorScheme(GDBusConnection* bus) : impl_(std::make_unique<Impl>()) {
    if (!bus) return;
    impl_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    // Subscribed before the first read, so no change falls between the two.
    // The sender is the portal's name: the bus delivers only its owner's signals.
    impl_->subscription = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath,
                                                             kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, Impl::on_changed,
                                                             impl_.get(), nullptr);
    // Read whenever the portal appears: at once when it runs, when the bus
    // has started it on request, or when it comes back after a restart.
    impl_->watch = g_bus_watch_name_on_connection(
        bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            impl->read(true, impl->changes);
        },
        nullptr, impl_.get(), nullptr);
}

DesktopColorScheme::~DesktopColorScheme() {
    if (!impl_->bus) {
        g_object_unref(impl_->cancel);
        return;
    }
    g_bus_unwatch_name(impl_->watch);
    g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
    // Replies still on their way see the cancellation and touch nothing here.
    g_cancellable_cancel(impl_->cancel);
    g_object_unref(impl_->cancel);
    g_object_unref(impl_->bus);
}

}  // namespace kelmor::platform
