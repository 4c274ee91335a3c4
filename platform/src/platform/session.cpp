#include "platform/session.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

namespace kelmor::platform {

namespace {

tl::expected<std::filesystem::path, PlatformError> under(const char* base, const char* what, std::string_view id) {
    if (!base || !*base || !g_path_is_absolute(base))
        return tl::unexpected(PlatformError(std::string("the user's ") + what + " folder is unknown"));
    return std::filesystem::path(base) / std::string(id);
}

}  // namespace

tl::expected<void, PlatformError> open_display() {
    if (gtk_init_check(nullptr, nullptr)) return {};
    const char* x = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland))
        return tl::unexpected(
            PlatformError("a graphical session is needed, and neither DISPLAY nor WAYLAND_DISPLAY is set"));
    std::string which = x && *x ? std::string("X display ") + x : std::string("Wayland display ") + wayland;
    return tl::unexpected(PlatformError("a graphical session is needed, and the " + which + " could not be opened"));
}

bool wayland_session() {
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return true;
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return true;
#endif
    return false;
}

tl::expected<std::filesystem::path, PlatformError> user_config_dir(std::string_view id) {
    return under(g_get_user_config_dir(), "configuration", id);
}

tl::expected<std::filesystem::path, PlatformError> user_data_dir(std::string_view id) {
    return under(g_get_user_data_dir(), "data", id);
}

tl::expected<void, PlatformError> make_private_folder(const std::filesystem::path& folder) {
    // Each missing folder of the path is made with this mode; existing ones are left alone.
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    return tl::unexpected(PlatformError("could not create " + folder.string() + ": " + g_strerror(err)));
}

tl::expected<void, PlatformError> make_user_folders(std::string_view id) {
    const auto cache = under(g_get_user_cache_dir(), "cache", id);
    for (const auto& folder : {user_config_dir(id), user_data_dir(id), cache}) {
        if (!folder) return tl::unexpected(folder.error());
        if (auto made = make_private_folder(*folder); !made) return made;
    }
    return {};
}

namespace {

int end_wakeup = -1;
std::atomic<bool> end_asked{false};

// The first signal asks the main loop to end the program; a second one, which
// comes when that loop did not get to it (it is stuck, or still saving), ends
// the process at once as the signal would have without a handler.
void on_end_signal(int signal) {
    if (end_asked.exchange(true)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const std::uint64_t one = 1;
    const int saved = errno;
    (void)!::write(end_wakeup, &one, sizeof one);
    errno = saved;
}

}  // namespace

void on_end_signals(std::function<void()> end) {
    end_wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (end_wakeup < 0) return;
    // Never freed: it lives as long as the watch does.
    auto* shared = new std::function<void()>(std::move(end));
    g_unix_fd_add(
        end_wakeup, G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            std::uint64_t count = 0;
            (void)!::read(fd, &count, sizeof count);
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        shared);
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace kelmor::platform
