// tray.h — tray icons with a menu: a StatusNotifierItem with its menu over
// com.canonical.dbusmenu on the session bus, and an XEmbed tray icon where a
// system tray on the X display stands in for a StatusNotifier host.
// Guarantees: the item answers every member of the published
// StatusNotifierItem and dbusmenu interfaces, and is named by the
// application's id and name; a left click on the icon (the host's Activate,
// or the XEmbed icon's first button) runs the tray's activation and never
// shows the menu, which opens on a right click (or a host's ContextMenu);
// only one icon shows, the XEmbed one only where no StatusNotifier host
// does; whether a tray host shows the icon is asked
// without waiting for a watcher, known once it answers or times out, and
// followed as hosts come and go; the
// icon's picture is written as a PNG into a private folder (mode 0700, a
// fresh name that names the process), never to a fixed path, and the folders
// of ended processes (a crash, SIGKILL) go when the next tray is made; a
// desktop without a tray host, or without a session bus, is no failure;
// every tray is looked up by its id in one table; main thread only.
// Not here: what the items say and do (the application's).
#pragma once

#include "platform/app.h"
#include "platform/window.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkMenu GtkMenu;

namespace kelmor::platform {

struct MenuItem {
    std::string id;
    std::string label;
};

// A menu that is built but not yet given to a tray.
class TrayMenu {
public:
    static tl::expected<TrayMenu, PlatformError> build(const std::vector<MenuItem>& items);
    TrayMenu(TrayMenu&& other) noexcept;
    TrayMenu& operator=(TrayMenu&& other) noexcept;
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;
    ~TrayMenu();

    const std::vector<MenuItem>& items() const { return items_; }

private:
    friend class Tray;
    TrayMenu(GtkMenu* menu, std::vector<MenuItem> items) : menu_(menu), items_(std::move(items)) {}
    GtkMenu* menu_ = nullptr;
    std::vector<MenuItem> items_;
};

struct TrayConfig {
    std::string id;                 // letters, digits and "_" (it names the bus objects)
    std::string item_id;            // how hosts tell the item apart (the application's id); empty: id
    std::string title;              // the application's name, which hosts show beside the icon
    std::optional<RgbaImage> icon;  // none: a tray without a picture
    // Runs on the main thread with the id of the activated item.
    std::function<void(const std::string& item)> on_item;
    // Runs on the main thread when the icon is clicked with the left button
    // (or the middle one, a host's SecondaryActivate).
    std::function<void()> on_activate;
    // Runs on the main thread once whether a tray host shows the icon is
    // known (host_known), and then whenever the icon comes to be shown by a
    // tray host, or no host shows it any more.
    std::function<void(bool shown)> on_host;
};

// Removes from the temporary folder the icon folders (kelmor-tray-<pid>-
// <start>-XXXXXX) of this user's processes that have ended: only folders of
// that exact name, owned by this user, holding nothing but the picture, whose
// process is gone or whose pid now belongs to a process started at another
// time; never through a link. Tray::create calls it with g_get_tmp_dir().
void remove_stale_icon_folders(const std::filesystem::path& temp);

class Tray {
public:
    // Makes the tray with its menu and puts it into the table under its id,
    // replacing none (an id that is taken is an error, and so are objects of
    // that id that something else put on the session bus).
    static tl::expected<Tray*, PlatformError> create(TrayConfig config, TrayMenu menu);
    // The tray with the id, or null.
    static Tray* find(std::string_view id);
    // Takes down every tray and removes its picture's files (before the process ends).
    static void remove_all();

    // The menu's items are replaced; the item handler stays. A host that
    // still shows the old menu finds none of its items any more.
    tl::expected<void, PlatformError> set_menu(TrayMenu menu);
    // New labels for the items of these ids, in place: each keeps its place
    // in the menu the host shows, so a click on it still counts. An id the
    // menu lacks is an error, and then nothing is changed.
    tl::expected<void, PlatformError> relabel(const std::vector<MenuItem>& labels);
    const std::vector<MenuItem>& items() const { return items_; }
    // Whether a tray host shows the icon: a StatusNotifierWatcher with a host
    // registered took the item, or a system tray owns the X screen's
    // _NET_SYSTEM_TRAY_S<n> selection. Until host_known, only the latter.
    bool host_shown() const;
    // Whether host_shown is known: the watcher is asked without waiting
    // (one that hangs must not hold the start), and its answers, or their
    // time-outs, come later. Known at once without a session bus.
    bool host_known() const;

    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    ~Tray();

private:
    std::unique_ptr<Impl> impl_;
    std::vector<MenuItem> items_;
};

}  // namespace kelmor::platform
