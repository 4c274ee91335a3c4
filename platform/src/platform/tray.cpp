#include "platform/tray.h"

#include "platform/tray_impl.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

namespace kelmor::platform {

using tray_parts::remove_icon;

GDBusInterfaceInfo* tray_parts::interface_info(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

namespace {

// The StatusNotifierItem as hosts read it, with every member the published
// interface lists: hosts subscribe only to the signals the introspection
// names, and call methods a host's user may ask for (a middle click, the
// wheel, a menu asked for by the item's own path). Activate is what a host
// calls on a left click: an item without it (as the indicator libraries
// export) makes Plasma and Xfce's panel fall back to the menu, and GNOME's
// AppIndicator extension then opens the menu on a double click too.
// ItemIsMenu false says the menu is for the right button.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<method name='ProvideXdgActivationToken'><arg name='token' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/>"
    "<signal name='NewIcon'/>"
    "<signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/>"
    "<signal name='NewMenu'/>"
    "<signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "</interface></node>";

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that does not answer in this time counts as none: the window
// then stays where the user finds it.
constexpr int kWatcherTimeoutMs = 2000;

GDBusInterfaceInfo* item_info() {
    static GDBusInterfaceInfo* info = tray_parts::interface_info(kItemXml);
    return info;
}

// The picture as StatusNotifierItem pixmaps carry it: ARGB32 in network byte order.
std::vector<unsigned char> to_argb(const RgbaImage& icon) {
    std::vector<unsigned char> out(icon.pixels.size());
    for (std::size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
        out[i] = icon.pixels[i + 3];
        out[i + 1] = icon.pixels[i];
        out[i + 2] = icon.pixels[i + 1];
        out[i + 3] = icon.pixels[i + 2];
    }
    return out;
}

std::map<std::string, std::unique_ptr<Tray>, std::less<>>& table() {
    static auto* trays = new std::map<std::string, std::unique_ptr<Tray>, std::less<>>();
    return *trays;
}

}  // namespace

Tray::Impl::~Impl() {
    g_cancellable_cancel(cancel);
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (bus) {
        if (watcher_signals) g_dbus_connection_signal_unsubscribe(bus, watcher_signals);
        if (watcher_properties) g_dbus_connection_signal_unsubscribe(bus, watcher_properties);
        if (item_object) g_dbus_connection_unregister_object(bus, item_object);
        if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
        g_object_unref(bus);
    }
    g_object_unref(cancel);
    if (selection_handler) g_signal_handler_disconnect(tray_selection, selection_handler);
    if (status_icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(status_icon);
    }
    if (menu) g_object_unref(menu);
    remove_icon(icon_folder);
}

// The XEmbed icon stands in only where no StatusNotifier host shows the
// item: a desktop with both (Plasma's XEmbed proxy, Xfce's panel) would
// show the icon twice. It is made once that is known. The maker hears
// once when whether a host shows the icon is known, then of every change.
void Tray::Impl::update() {
    const bool notifier = notifier_shown();
    const bool first = !known && settled();
    if (first) {
        known = true;
        make_status_icon();
    } else if (status_icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon, !notifier);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    const bool now = notifier || system_tray;
    if (now == shown && !first) return;
    shown = now;
    if (config.on_host) config.on_host(now);
}

namespace {

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    const std::string_view m = method;
    if (m == "Activate" || m == "SecondaryActivate") {
        // Answered first: the handler may end the process. A middle click
        // asks for the same as a left one: the application.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (impl->config.on_activate) impl->config.on_activate();
    } else if (m == "ContextMenu") {
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        impl->pop_up_menu(x, y);
    } else if (m == "Scroll" || m == "ProvideXdgActivationToken") {
        // The wheel has nothing to change here, and the window is raised
        // by the application's own request.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    const auto* impl = static_cast<const Tray::Impl*>(data);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(impl->item_id().c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(impl->icon_file.c_str());
    if (p == "IconPixmap") {
        if (impl->argb.empty()) return no_pixmaps();
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, impl->argb.data(), impl->argb.size(), 1);
        GVariant* one = g_variant_new("(ii@ay)", impl->icon_width, impl->icon_height, bytes);
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "Title") return g_variant_new_string(impl->config.title.c_str());
    if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return g_variant_new_string("");
    // The name a host shows when the pointer rests on the icon.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), impl->config.title.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(impl->menu_path.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};

// An answer of an asynchronous call, or null; null also when the tray has
// gone meanwhile (the call was cancelled), and then impl must not be touched.
GVariant* finish(GObject* source, GAsyncResult* result, bool& gone) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    return answer;
}

bool host_registered_in(GVariant* answer) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return registered;
}

GVariant* host_question() { return g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"); }

}  // namespace

void Tray::Impl::ask_host() {
    ++asking;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_question(),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            bool gone = false;
            GVariant* answer = finish(source, result, gone);
            if (gone) return;
            auto* impl = static_cast<Impl*>(data);
            --impl->asking;
            impl->host_registered = answer && host_registered_in(answer);
            if (answer) g_variant_unref(answer);
            impl->update();
        },
        this);
}

void Tray::Impl::register_item() {
    ++asking;
    // By its path: the watcher takes the sender's name with it.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            bool gone = false;
            GVariant* answer = finish(source, result, gone);
            if (gone) return;
            auto* impl = static_cast<Impl*>(data);
            --impl->asking;
            impl->item_taken = answer != nullptr;
            if (answer) g_variant_unref(answer);
            impl->update();
        },
        this);
}

// The watcher and its hosts are followed, and the item registers with
// every watcher that comes. Nothing here waits for the watcher: one that
// hangs (a stuck panel) must not hold the start, so whether a host shows the
// icon is known once its answers (or their time-outs) are in.
void Tray::Impl::watch_notifier() {
    watcher_watch = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            impl->watch_told = true;
            impl->watcher = true;
            impl->register_item();
            impl->ask_host();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            impl->watch_told = true;
            impl->watcher = false;
            impl->host_registered = false;
            impl->item_taken = false;
            impl->update();
        },
        this, nullptr);
    // A host's coming and going: the watcher's signals (Plasma's also tells
    // of a host that went), and a change of its property.
    watcher_signals = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, kWatcherInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
            const std::string_view s = signal;
            if (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")
                static_cast<Impl*>(data)->ask_host();
        },
        this, nullptr);
    watcher_properties = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, kWatcherInterface,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            static_cast<Impl*>(data)->ask_host();
        },
        this, nullptr);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

tl::expected<Tray*, PlatformError> Tray::create(TrayConfig config, TrayMenu menu) {
    if (find(config.id)) return tl::unexpected(PlatformError("a tray with the id " + config.id + " exists"));
    if (config.id.empty() ||
        !std::all_of(config.id.begin(), config.id.end(), [](char c) { return g_ascii_isalnum(c) || c == '_'; }))
        return tl::unexpected(PlatformError("a tray's id is made of letters, digits and \"_\": " + config.id));
    auto impl = std::make_unique<Impl>();
    if (config.icon) {
        auto folder = tray_parts::write_icon(*config.icon);
        if (!folder) return tl::unexpected(folder.error());
        impl->icon_folder = *folder;
        impl->icon_file = tray_parts::icon_file_in(impl->icon_folder);
        impl->argb = to_argb(*config.icon);
        impl->icon_width = config.icon->width;
        impl->icon_height = config.icon->height;
    }
    impl->item_path = "/StatusNotifierItem/" + config.id;
    impl->menu_path = impl->item_path + "/Menu";
    impl->config = std::move(config);

    // Without a session bus there is no StatusNotifier host to show the
    // item; an XEmbed tray may still take the icon.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (impl->bus) {
        Impl* raw = impl.get();
        GError* error = nullptr;
        raw->item_object = g_dbus_connection_register_object(raw->bus, raw->item_path.c_str(), item_info(),
                                                             &kItemVTable, raw, nullptr, &error);
        if (raw->item_object) raw->menu_object = raw->export_menu(&error);
        if (!raw->menu_object) {
            PlatformError e(std::string("the tray could not be put on the session bus: ") + error->message);
            g_error_free(error);
            return tl::unexpected(e);
        }
    }

    auto tray = std::make_unique<Tray>(std::move(impl));
    auto set = tray->set_menu(std::move(menu));
    if (!set) return tl::unexpected(set.error());
    Impl& i = *tray->impl_;
    if (i.bus) i.watch_notifier();
    i.watch_system_tray();
    i.shown = i.system_tray;
    // Without a bus nothing is to be asked: known now.
    if (i.settled()) {
        i.known = true;
        i.make_status_icon();
    }
    Tray* out = tray.get();
    table().emplace(i.config.id, std::move(tray));
    return out;
}

Tray* Tray::find(std::string_view id) {
    auto it = table().find(id);
    return it == table().end() ? nullptr : it->second.get();
}

void Tray::remove_all() { table().clear(); }

bool Tray::host_shown() const { return impl_->shown; }

bool Tray::host_known() const { return impl_->known; }

}  // namespace kelmor::platform
