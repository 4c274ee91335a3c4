#include "platform/tray.h"

#include <dirent.h>
#include <dlfcn.h>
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

namespace kelmor::platform {

namespace {

// The few entry points of the indicator library, declared here because the
// library is loaded at run time and ships no headers on Debian.
struct Indicator;
enum { kCategoryApplicationStatus = 0 };
enum { kStatusActive = 1 };
struct IndicatorApi {
    Indicator* (*new_with_path)(const char* id, const char* icon_name, int category, const char* theme_path) = nullptr;
    void (*set_status)(Indicator*, int status) = nullptr;
    void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
    // For the icon of our own that stands in when no tray host is on the bus.
    GType (*get_type)() = nullptr;
    GtkMenu* (*get_menu)(Indicator*) = nullptr;
};

// The indicator's class as far as its stand-in hooks; the size is checked
// against the one the type system reports before the hooks are touched.
struct IndicatorClass {
    GObjectClass parent;
    void (*signal_slots[7])();  // new-icon … scroll-event
    void (*reserved_ats)();
    GtkStatusIcon* (*fallback)(Indicator*);
    void (*unfallback)(Indicator*, GtkStatusIcon*);
    void (*reserved[6])();
};

// Without a tray host on the bus the library stands in with a status icon
// (an XEmbed tray icon). Its own stand-in names the icon after creating it,
// and naming a shown icon re-creates the icon's window while its first size
// request is still unanswered: GTK then thaws the new window, which was never
// frozen, and prints a Gdk-CRITICAL at every start under an XEmbed tray. Ours
// keeps the program's own window class and so never re-creates the window.
// The tray never changes its status or picture, so the stand-in follows
// neither.
GtkMenu* (*stand_in_menu)(Indicator*) = nullptr;

void pop_up_menu(GtkStatusIcon* icon, guint button, guint32 time, Indicator* indicator) {
    GtkMenu* menu = stand_in_menu(indicator);
    if (!menu) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkStatusIcon* make_stand_in(Indicator* indicator) {
    // A status icon is an X11 tray icon: elsewhere (Wayland) it has no window
    // of its own, and GTK asks that missing window for its scale at every
    // picture it is given. There the tray has no stand-in.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new();
    gchar* file = nullptr;
    g_object_get(indicator, "icon-name", &file, nullptr);
    if (file && g_path_is_absolute(file)) gtk_status_icon_set_from_file(icon, file);
    g_free(file);
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* i, gpointer data) {
                         pop_up_menu(i, 1, gtk_get_current_event_time(), static_cast<Indicator*>(data));
                     }),
                     indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* i, guint button, guint time, gpointer data) {
                         pop_up_menu(i, button, time, static_cast<Indicator*>(data));
                     }),
                     indicator);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return icon;
}

void drop_stand_in(Indicator*, GtkStatusIcon* icon) {
    if (!icon) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
}

// The indicator type with our stand-in, or 0 when the library's class is not
// laid out as expected (its own stand-in is used then).
GType stand_in_type(const IndicatorApi& api) {
    static GType type = 0;
    if (type || !api.get_type || !api.get_menu) return type;
    const GType parent = api.get_type();
    GTypeQuery query;
    g_type_query(parent, &query);
    if (query.type == 0 || query.class_size != sizeof(IndicatorClass)) return 0;
    stand_in_menu = api.get_menu;
    type = g_type_register_static_simple(
        parent, "KelmorTrayIndicator", query.class_size,
        [](gpointer klass, gpointer) {
            auto* c = static_cast<IndicatorClass*>(klass);
            c->fallback = make_stand_in;
            c->unfallback = drop_stand_in;
        },
        query.instance_size, nullptr, GTypeFlags(0));
    return type;
}

Indicator* new_indicator(const IndicatorApi& api, const std::string& id, const std::string& icon_name) {
    if (const GType type = stand_in_type(api))
        return static_cast<Indicator*>(g_object_new(type, "id", id.c_str(), "category", "ApplicationStatus",
                                                    "icon-name", icon_name.c_str(), nullptr));
    return api.new_with_path(id.c_str(), icon_name.c_str(), kCategoryApplicationStatus, nullptr);
}

tl::expected<IndicatorApi, PlatformError> load_api(const std::vector<std::string>& libraries) {
    std::string why;
    for (const auto& name : libraries) {
        void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = dlerror();
            why = e ? e : name + ": not found";
            continue;
        }
        IndicatorApi api;
        api.new_with_path = reinterpret_cast<decltype(api.new_with_path)>(dlsym(lib, "app_indicator_new_with_path"));
        api.set_status = reinterpret_cast<decltype(api.set_status)>(dlsym(lib, "app_indicator_set_status"));
        api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
        api.get_type = reinterpret_cast<decltype(api.get_type)>(dlsym(lib, "app_indicator_get_type"));
        api.get_menu = reinterpret_cast<decltype(api.get_menu)>(dlsym(lib, "app_indicator_get_menu"));
        if (api.new_with_path && api.set_status && api.set_menu) return api;  // the library stays loaded
        why = name + " lacks the indicator functions";
        dlclose(lib);
    }
    if (libraries.empty()) why = "no library was named";
    return tl::unexpected(PlatformError("the tray library could not be loaded: " + why));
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
    IndicatorApi api;
    Indicator* indicator = nullptr;
    GtkMenu* menu = nullptr;
    std::string icon_folder;
};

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
    // The indicator exports only what is shown.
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

Tray::~Tray() { remove_icon(impl_->icon_folder); }

tl::expected<Tray*, PlatformError> Tray::create(TrayConfig config, TrayMenu menu) {
    if (find(config.id)) return tl::unexpected(PlatformError("a tray with the id " + config.id + " exists"));
    auto api = load_api(config.libraries);
    if (!api) return tl::unexpected(api.error());
    auto impl = std::make_unique<Impl>();
    impl->api = *api;
    std::string icon_name;
    if (config.icon) {
        auto folder = write_icon(*config.icon);
        if (!folder) return tl::unexpected(folder.error());
        impl->icon_folder = *folder;
        icon_name = impl->icon_folder + "/" + kIconFile;
    }
    impl->config = std::move(config);
    // The picture goes by its absolute path rather than an icon theme path:
    // the library reads one entry past GTK's search path when it is given a
    // theme path (AddressSanitizer shows it).
    impl->indicator = new_indicator(impl->api, impl->config.id, icon_name);
    if (!impl->indicator) {
        remove_icon(impl->icon_folder);
        return tl::unexpected(PlatformError("the tray indicator could not be created"));
    }
    impl->api.set_status(impl->indicator, kStatusActive);
    auto tray = std::make_unique<Tray>(std::move(impl));
    auto set = tray->set_menu(std::move(menu));
    if (!set) return tl::unexpected(set.error());
    Tray* out = tray.get();
    table().emplace(out->impl_->config.id, std::move(tray));
    return out;
}

Tray* Tray::find(std::string_view id) {
    auto it = table().find(id);
    return it == table().end() ? nullptr : it->second.get();
}

void Tray::remove_all() { table().clear(); }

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
    GtkMenu* old = impl_->menu;
    impl_->api.set_menu(impl_->indicator, menu.menu_);
    impl_->menu = menu.menu_;
    menu.menu_ = nullptr;  // our reference now belongs to the tray
    if (old) g_object_unref(old);
    items_ = std::move(menu.items_);
    return {};
}

tl::expected<void, PlatformError> Tray::relabel(const std::vector<MenuItem>& labels) {
    std::map<std::string, GtkMenuItem*, std::less<>> entries;
    GList* children = impl_->menu ? gtk_container_get_children(GTK_CONTAINER(impl_->menu)) : nullptr;
    for (GList* l = children; l; l = l->next)
        if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kItemKey)))
            entries.emplace(id, GTK_MENU_ITEM(l->data));
    g_list_free(children);
    for (const auto& item : labels)
        if (!entries.contains(item.id)) return tl::unexpected(PlatformError("the tray menu has no item " + item.id));
    for (const auto& item : labels) {
        gtk_menu_item_set_label(entries.at(item.id), item.label.c_str());
        for (auto& kept : items_)
            if (kept.id == item.id) kept.label = item.label;
    }
    return {};
}

}  // namespace kelmor::platform
