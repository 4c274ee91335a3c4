/*
 * Builds the list of platform operations that the page in the window "main" may call. Each entry
 * is one full operation name, put together from the platform's prefix, an area and an operation.
 * The platform's default set comes first, then the few operations the page needs beyond it; both
 * go into the same list, so an area may appear in both parts.
 */
#include "page_permissions.h"

#include <initializer_list>
#include <string_view>

namespace kelmor::desktop {

namespace {

// Appends and never replaces, which lets a later call add to an area already listed. For "event"
// and "listen" the entry is the prefix followed by "event|listen". The area keeps equal operation
// names apart: "is_enabled" is granted for menu, window and autostart as three entries.
void add(platform::PagePermissions& p, std::string_view area, std::initializer_list<std::string_view> operations) {
    for (const auto op : operations) {
        std::string name(platform::kOperationPrefix);
        name.append(area).append("|").append(op);
        p.allowed.push_back(std::move(name));
    }
}

}  // namespace

platform::PagePermissions page_permissions() {
    platform::PagePermissions p;
    p.windows = {"main"};
    // The platform's default set for its core facilities.
    // clang-format off
    add(p, "app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
                   "remove_listener", "supports_multiple_windows"});
    add(p, "event", {"listen", "unlisten", "emit", "emit_to"});
    add(p, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
    add(p, "menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                    "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu",
                    "set_as_windows_menu", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
                    "set_checked", "set_accelerator", "set_icon"});
    add(p, "path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                    "is_absolute"});
    add(p, "resources", {"close"});
    add(p, "tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"});
    add(p, "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
    // Apart from internal_toggle_maximize these only ask about windows and monitors; what else
    // changes the window is granted further down.
    add(p, "window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                      "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
                      "monitor_from_point", "available_monitors", "cursor_position", "activity_name",
                      "scene_identifier", "internal_toggle_maximize"});
    // clang-format on
    // What the page itself needs beyond them: its title bar, the settings'
    // start at login, copying, the update and its restart.
    add(p, "window", {"minimize", "start_dragging"});
    add(p, "autostart", {"enable", "disable", "is_enabled"});
    // Writing only: reading the clipboard is not listed and so stays refused.
    add(p, "clipboard-manager", {"write_text"});
    add(p, "process", {"restart"});
    // The combined operation needs its own entry, as "download" and "install" do not cover it.
    add(p, "updater", {"check", "download", "install", "download_and_install"});
    return p;
}

}  // namespace kelmor::desktop
