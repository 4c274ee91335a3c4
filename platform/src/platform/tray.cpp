#include "platform/tray.h"

#include <dirent.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

namespace kelmor::platform {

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

constexpr const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "</interface></node>";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNoSuchItem = "org.freedesktop.DBus.Error.InvalidArgs";
// A watcher that does not answer in this time counts as none: the window
// then stays where the user finds it.
constexpr int kWatcherTimeoutMs = 2000;

GDBusInterfaceInfo* interface_info(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

GDBusInterfaceInfo* item_info() {
    static GDBusInterfaceInfo* info = interface_info(kItemXml);
    return info;
}

GDBusInterfaceInfo* menu_info() {
    static GDBusInterfaceInfo* info = interface_info(kMenuXml);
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

// Whether a system tray (an XEmbed tray manager) owns the selection.
bool selection_owned(GdkDisplay* display, const std::string& selection) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

// A dbusmenu label shows "_" as a mnemonic mark; ours are plain text.
std::string menu_label(const std::string& label) {
    std::string out;
    for (const char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> strings_of(GVariant* list) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

constexpr std::string_view kIconFolderPrefix = "kelmor-tray-";
constexpr const char* kIconFile = "tray-icon.png";
// The item id each menu entry carries, for its activation and relabelling.
constexpr const char* kItemKey = "kelmor-item";

// A process's start in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat), which tells it from a later process given the same pid;
// nothing when it cannot be read.
std::optional<unsigned long long> start_time(long pid) {
    gchar* text = nullptr;
    gsize size = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return std::nullopt;
    const std::string stat(text, size);
    g_free(text);
    // The command's name (the 2nd field) may hold spaces and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

struct FolderOwner {
    long pid;
    unsigned long long start;  // 0: unknown
};

// The process named by an icon folder's name, which has exactly the form
// kelmor-tray-<pid>-<start>-<six letters or digits>; nothing for any other.
std::optional<FolderOwner> icon_folder_owner(std::string_view name) {
    if (!name.starts_with(kIconFolderPrefix)) return std::nullopt;
    name.remove_prefix(kIconFolderPrefix.size());
    const auto number = [&name]() -> std::optional<unsigned long long> {
        const auto dash = name.find('-');
        if (dash == 0 || dash == std::string_view::npos || (dash > 1 && name[0] == '0')) return std::nullopt;
        unsigned long long value = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, value);
        if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
        name.remove_prefix(dash + 1);
        return value;
    };
    const auto pid = number();
    const auto start = number();
    if (!pid || !start || *pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    if (name.size() != 6 || !std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_isalnum(c); }))
        return std::nullopt;
    return FolderOwner{static_cast<long>(*pid), *start};
}

// Whether the process that made a folder has ended: no process has its pid,
// or the one that has it started at another time (the pid was given again).
// Where that cannot be told, it has not.
bool has_ended(const FolderOwner& owner) {
    if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
    const auto start = start_time(owner.pid);
    return owner.start != 0 && start && *start != owner.start;
}

// Removes the folder called name in the folder open at `at` if it is a
// folder of this user's (never through a link) holding nothing but a tray's
// picture; anything else in it leaves it as it is.
void remove_icon_folder(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    DIR* content = ::fdopendir(fd);
    if (!content) {
        ::close(fd);
        return;
    }
    bool only_the_picture = true;
    while (const dirent* entry = ::readdir(content)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != ".." && entry_name != kIconFile) only_the_picture = false;
    }
    if (only_the_picture) {
        ::unlinkat(::dirfd(content), kIconFile, 0);
        ::unlinkat(at, name, AT_REMOVEDIR);
    }
    ::closedir(content);
}

// The picture as a PNG in a folder of its own; returns the folder.
tl::expected<std::string, PlatformError> write_icon(const RgbaImage& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return tl::unexpected(PlatformError("the tray icon is not a whole RGBA image"));
    remove_stale_icon_folders(g_get_tmp_dir());
    GError* error = nullptr;
    // g_dir_make_tmp creates the folder with mode 0700 under a fresh name,
    // which names this process so that a later start can tell whether it ended.
    const auto start = start_time(static_cast<long>(::getpid()));
    const std::string name = std::string(kIconFolderPrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(start.value_or(0)) + "-XXXXXX";
    gchar* dir = g_dir_make_tmp(name.c_str(), &error);
    if (!dir) {
        PlatformError e(std::string("the tray icon's folder could not be made: ") + error->message);
        g_error_free(error);
        return tl::unexpected(e);
    }
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    g_bytes_unref(bytes);
    gchar* file = g_build_filename(dir, kIconFile, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
    g_object_unref(pixbuf);
    g_free(file);
    std::string folder(dir);
    g_free(dir);
    if (!saved) {
        PlatformError e(std::string("the tray icon could not be written: ") + error->message);
        g_error_free(error);
        g_rmdir(folder.c_str());
        return tl::unexpected(e);
    }
    return folder;
}

void remove_icon(const std::string& folder) {
    if (folder.empty()) return;
    gchar* file = g_build_filename(folder.c_str(), kIconFile, nullptr);
    g_unlink(file);
    g_free(file);
    g_rmdir(folder.c_str());
}

std::map<std::string, std::unique_ptr<Tray>, std::less<>>& table() {
    static auto* trays = new std::map<std::string, std::unique_ptr<Tray>, std::less<>>();
    return *trays;
}

struct MenuEntry {
    int id;  // on the bus; never given again by the same tray
    std::string item;
    std::string label;
};

}  // namespace

void remove_stale_icon_folders(const std::filesystem::path& temp) {
    DIR* list = ::opendir(temp.c_str());
    if (!list) return;
    while (const dirent* entry = ::readdir(list)) {
        const auto owner = icon_folder_owner(entry->d_name);
        if (owner && has_ended(*owner)) remove_icon_folder(::dirfd(list), entry->d_name);
    }
    ::closedir(list);
}

struct Tray::Impl {
    TrayConfig config;
    std::string icon_folder;
    std::string icon_file;
    std::vector<unsigned char> argb;
    int icon_width = 0;
    int icon_height = 0;

    GtkMenu* menu = nullptr;      // what the XEmbed icon pops up
    std::pair<int, int> menu_at;  // where a host asked for it
    std::vector<MenuEntry> entries;
    int next_entry = 1;
    guint32 revision = 1;

    GDBusConnection* bus = nullptr;
    std::string item_path;
    std::string menu_path;
    guint item_object = 0;
    guint menu_object = 0;
    guint watcher_watch = 0;
    guint watcher_signals = 0;
    guint watcher_properties = 0;
    GCancellable* cancel = g_cancellable_new();
    bool watcher = false;          // a StatusNotifierWatcher is on the bus
    bool host_registered = false;  // and says a host is registered with it
    bool item_taken = false;       // and took our item
    bool watch_told = false;       // the watch said once whether a watcher is there
    unsigned asking = 0;           // questions to the watcher not yet answered

    GtkStatusIcon* status_icon = nullptr;
    GtkClipboard* tray_selection = nullptr;
    gulong selection_handler = 0;
    std::string selection_name;
    bool system_tray = false;  // an XEmbed tray manager owns the selection

    bool shown = false;
    bool known = false;  // whether a host shows the icon is known

    ~Impl();

    bool notifier_shown() const { return watcher && host_registered && item_taken; }
    // Known without a bus, or once the watch has told whether a watcher is
    // there and the watcher has answered (or timed out on) every question.
    bool settled() const { return !bus || (watch_told && asking == 0); }
    void update();
    const MenuEntry* entry(int id) const {
        for (const auto& e : entries)
            if (e.id == id) return &e;
        return nullptr;
    }
    void activate_entry(int id) {
        const MenuEntry* e = entry(id);
        if (!e || !config.on_item) return;
        const std::string item = e->item;  // the handler may replace the menu
        config.on_item(item);
    }
    void emit_menu(const char* signal, GVariant* args) {
        if (bus && menu_object)
            g_dbus_connection_emit_signal(bus, nullptr, menu_path.c_str(), kMenuInterface, signal, args, nullptr);
        else g_variant_unref(g_variant_ref_sink(args));
    }
    GVariant* entry_properties(const MenuEntry& e, const std::vector<std::string>& names) const;
    GVariant* root_properties(const std::vector<std::string>& names) const;
    GVariant* layout(int parent, int depth, const std::vector<std::string>& names) const;
    const std::string& item_id() const { return config.item_id.empty() ? config.id : config.item_id; }
    void pop_up_menu(int x, int y);
    void ask_host();
    void register_item();
    void watch_notifier();
    void watch_system_tray();
    void make_status_icon();
};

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

GVariant* Tray::Impl::entry_properties(const MenuEntry& e, const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "label"))
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(e.label).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
}

GVariant* Tray::Impl::root_properties(const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
}

// The menu from parent down, depth levels deep (-1: all); null for an id the
// menu lacks.
GVariant* Tray::Impl::layout(int parent, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
        if (depth != 0)
            for (const auto& e : entries)
                g_variant_builder_add(&children, "v",
                                      g_variant_new("(i@a{sv}@av)", e.id, entry_properties(e, names),
                                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
        return g_variant_new("(i@a{sv}av)", 0, root_properties(names), &children);
    }
    const MenuEntry* e = entry(parent);
    if (!e) {
        g_variant_builder_clear(&children);
        return nullptr;
    }
    return g_variant_new("(i@a{sv}av)", e->id, entry_properties(*e, names), &children);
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

void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    const std::string_view m = method;
    const auto no_item = [invocation] {
        g_dbus_method_invocation_return_dbus_error(invocation, kNoSuchItem, "the menu has no item with that id");
    };
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        GVariant* layout = impl->layout(parent, depth, strings_of(names));
        g_variant_unref(names);
        if (!layout) return no_item();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", impl->revision, layout));
    } else if (m == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        const auto wanted_names = strings_of(names);
        gsize count = 0;
        const auto* id = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        const auto add = [&](int which) {
            if (which == 0) g_variant_builder_add(&b, "(i@a{sv})", 0, impl->root_properties(wanted_names));
            else if (const MenuEntry* e = impl->entry(which))
                g_variant_builder_add(&b, "(i@a{sv})", e->id, impl->entry_properties(*e, wanted_names));
        };
        if (count == 0)
            for (const auto& e : impl->entries) add(e.id);
        for (gsize i = 0; i < count; ++i) add(id[i]);
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        const MenuEntry* e = impl->entry(id);
        GVariant* props = e ? impl->entry_properties(*e, {name}) : id == 0 ? impl->root_properties({name}) : nullptr;
        if (!props) return no_item();
        g_variant_ref_sink(props);
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, kNoSuchItem, "the menu item has no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 time = 0;
        g_variant_get(params, "(i&svu)", &id, &event, &payload, &time);
        g_variant_unref(payload);
        if (id != 0 && !impl->entry(id)) return no_item();
        const bool clicked = g_strcmp0(event, "clicked") == 0;
        // Answered first: Quit may end the process.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (clicked) impl->activate_entry(id);
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        std::vector<int> clicked;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 time = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &time)) {
            g_variant_unref(payload);
            if (id != 0 && !impl->entry(id)) g_variant_builder_add(&errors, "i", id);
            else if (g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const int which : clicked) impl->activate_entry(which);
    } else if (m == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(params, "(i)", &id);
        if (id != 0 && !impl->entry(id)) return no_item();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(params, "(@ai)", &ids);
        gsize count = 0;
        const auto* id = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (gsize i = 0; i < count; ++i)
            if (id[i] != 0 && !impl->entry(id[i])) g_variant_builder_add(&errors, "i", id[i]);
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_builder_end(&errors)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer) {
    const std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection")
        return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl" : "ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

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

// On X11: whether a system tray manages the screen, followed through the
// selection's owner, and the XEmbed icon that such a tray takes in.
void Tray::Impl::watch_system_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    selection_name = "_NET_SYSTEM_TRAY_S" +
                     std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    system_tray = selection_owned(display, selection_name);
    tray_selection = gtk_clipboard_get_for_display(display, gdk_atom_intern(selection_name.c_str(), FALSE));
    selection_handler = g_signal_connect(
        tray_selection, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            impl->system_tray = selection_owned(gdk_display_get_default(), impl->selection_name);
            impl->update();
        }),
        this);
}

// The menu a host asked for by the item (ContextMenu), where it said: on
// X11, where a menu needs no window of the application's to hang from.
void Tray::Impl::pop_up_menu(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    if (!menu || !display || !GDK_IS_X11_DISPLAY(display)) return;
    menu_at = {x, y};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The place is asked for again whenever the menu is laid out anew.
    gtk_menu_popup(
        menu, nullptr, nullptr,
        +[](GtkMenu*, gint* out_x, gint* out_y, gboolean* push_in, gpointer data) {
            const auto* impl = static_cast<const Impl*>(data);
            *out_x = impl->menu_at.first;
            *out_y = impl->menu_at.second;
            *push_in = TRUE;
        },
        this, 0, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The XEmbed icon, made with its picture and hidden where a StatusNotifier
// host shows the item: changing a shown icon re-creates its window while its
// first size request may still be unanswered, and GTK then complains.
void Tray::Impl::make_status_icon() {
    if (!tray_selection) return;  // not on X11
    GdkPixbuf* pixbuf = nullptr;
    if (!argb.empty()) pixbuf = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon = GTK_STATUS_ICON(
        g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", pixbuf, "visible", notifier_shown() ? FALSE : TRUE, nullptr));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (pixbuf) g_object_unref(pixbuf);
    g_signal_connect(status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->config.on_activate) impl->config.on_activate();
                     }),
                     this);
    g_signal_connect(
        status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            if (!impl->menu) return;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_menu_popup(impl->menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }),
        this);
}

tl::expected<TrayMenu, PlatformError> TrayMenu::build(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return tl::unexpected(PlatformError("the tray menu could not be made"));
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        if (!entry) {
            g_object_unref(menu);
            return tl::unexpected(PlatformError("the tray menu item " + item.id + " could not be made"));
        }
        g_object_set_data_full(G_OBJECT(entry), kItemKey, g_strdup(item.id.c_str()), g_free);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return TrayMenu(GTK_MENU(menu), items);
}

TrayMenu::TrayMenu(TrayMenu&& other) noexcept : menu_(other.menu_), items_(std::move(other.items_)) {
    other.menu_ = nullptr;
}

TrayMenu& TrayMenu::operator=(TrayMenu&& other) noexcept {
    if (this != &other) {
        if (menu_) g_object_unref(menu_);
        menu_ = other.menu_;
        items_ = std::move(other.items_);
        other.menu_ = nullptr;
    }
    return *this;
}

TrayMenu::~TrayMenu() {
    if (menu_) g_object_unref(menu_);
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
        auto folder = write_icon(*config.icon);
        if (!folder) return tl::unexpected(folder.error());
        impl->icon_folder = *folder;
        impl->icon_file = impl->icon_folder + "/" + kIconFile;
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
        if (raw->item_object)
            raw->menu_object = g_dbus_connection_register_object(raw->bus, raw->menu_path.c_str(), menu_info(),
                                                                 &kMenuVTable, raw, nullptr, &error);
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

tl::expected<void, PlatformError> Tray::set_menu(TrayMenu menu) {
    if (!menu.menu_) return tl::unexpected(PlatformError("the tray menu was already used"));
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.menu_));
    for (GList* l = children; l; l = l->next)
        g_signal_connect(l->data, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
                             if (id && impl->config.on_item) impl->config.on_item(id);
                         }),
                         impl_.get());
    g_list_free(children);
    if (impl_->menu) g_object_unref(impl_->menu);
    impl_->menu = menu.menu_;
    menu.menu_ = nullptr;  // our reference now belongs to the tray
    // New ids on the bus: a host that still shows the old menu finds none
    // of its items.
    impl_->entries.clear();
    for (const auto& item : menu.items_) impl_->entries.push_back({impl_->next_entry++, item.id, item.label});
    items_ = std::move(menu.items_);
    ++impl_->revision;
    impl_->emit_menu("LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
    return {};
}

tl::expected<void, PlatformError> Tray::relabel(const std::vector<MenuItem>& labels) {
    std::map<std::string, GtkMenuItem*, std::less<>> widgets;
    GList* children = impl_->menu ? gtk_container_get_children(GTK_CONTAINER(impl_->menu)) : nullptr;
    for (GList* l = children; l; l = l->next)
        if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kItemKey)))
            widgets.emplace(id, GTK_MENU_ITEM(l->data));
    g_list_free(children);
    for (const auto& item : labels)
        if (!widgets.contains(item.id)) return tl::unexpected(PlatformError("the tray menu has no item " + item.id));
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& item : labels) {
        gtk_menu_item_set_label(widgets.at(item.id), item.label.c_str());
        for (auto& kept : items_)
            if (kept.id == item.id) kept.label = item.label;
        for (auto& entry : impl_->entries) {
            if (entry.item != item.id) continue;
            entry.label = item.label;
            g_variant_builder_add(&changed, "(i@a{sv})", entry.id, impl_->entry_properties(entry, {"label"}));
        }
    }
    impl_->emit_menu("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})@a(ias))", &changed,
                                                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    ++impl_->revision;
    impl_->emit_menu("LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
    return {};
}

}  // namespace kelmor::platform
