#include "platform/tray.h"

#include "platform/tray_impl.h"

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
#include <optional>
#include <sstream>
#include <string_view>

namespace kelmor::platform {

namespace {

// Whether a system tray (an XEmbed tray manager) owns the selection.
bool selection_owned(GdkDisplay* display, const std::string& selection) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

constexpr std::string_view kIconFolderPrefix = "kelmor-tray-";
constexpr const char* kIconFile = "tray-icon.png";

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

}  // namespace

namespace tray_parts {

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

std::string icon_file_in(const std::string& folder) { return folder + "/" + kIconFile; }

}  // namespace tray_parts

void remove_stale_icon_folders(const std::filesystem::path& temp) {
    DIR* list = ::opendir(temp.c_str());
    if (!list) return;
    while (const dirent* entry = ::readdir(list)) {
        const auto owner = icon_folder_owner(entry->d_name);
        if (owner && has_ended(*owner)) remove_icon_folder(::dirfd(list), entry->d_name);
    }
    ::closedir(list);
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

}  // namespace kelmor::platform
