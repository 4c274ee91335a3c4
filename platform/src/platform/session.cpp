#include "platform/session.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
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
        return tl::unexpected(PlatformError("a graphical session is needed, and neither DISPLAY nor WAYLAND_DISPLAY is set"));
    std::string which = x && *x ? std::string("X display ") + x : std::string("Wayland display ") + wayland;
    return tl::unexpected(PlatformError("a graphical session is needed, and the " + which + " could not be opened"));
}

tl::expected<std::filesystem::path, PlatformError> user_config_dir(std::string_view id) {
    return under(g_get_user_config_dir(), "configuration", id);
}

tl::expected<std::filesystem::path, PlatformError> user_data_dir(std::string_view id) {
    return under(g_get_user_data_dir(), "data", id);
}

void on_end_signals(std::function<void()> end) {
    // Shared by the three sources and never freed: it lives as long as they do.
    auto* shared = new std::function<void()>(std::move(end));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        }, shared);
    }
}

}  // namespace kelmor::platform
