// tray_impl.h — what the tray's three parts share: the tray's state, which
// tray.cpp (the StatusNotifierItem over D-Bus), tray_menu.cpp (the menu over
// com.canonical.dbusmenu, and the GTK menu) and tray_xembed.cpp (the XEmbed
// stand-in and the icon's folder) each work on.
// Not a public face: tray.h is. Main thread only.
#pragma once

#include "platform/tray.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace kelmor::platform {

namespace tray_parts {

struct MenuEntry {
    int id;  // on the bus; never given again by the same tray
    std::string item;
    std::string label;
};

// The one interface described by the introspection data (tray.cpp).
GDBusInterfaceInfo* interface_info(const char* xml);

// The icon's picture as a PNG in a private folder of its own; returns the
// folder (tray_xembed.cpp).
tl::expected<std::string, PlatformError> write_icon(const RgbaImage& icon);
// The picture's file in such a folder.
std::string icon_file_in(const std::string& folder);
void remove_icon(const std::string& folder);

}  // namespace tray_parts

struct Tray::Impl {
    TrayConfig config;
    std::string icon_folder;
    std::string icon_file;
    std::vector<unsigned char> argb;
    int icon_width = 0;
    int icon_height = 0;

    GtkMenu* menu = nullptr;      // what the XEmbed icon pops up
    std::pair<int, int> menu_at;  // where a host asked for it
    std::vector<tray_parts::MenuEntry> entries;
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
    const tray_parts::MenuEntry* entry(int id) const {
        for (const auto& e : entries)
            if (e.id == id) return &e;
        return nullptr;
    }
    void activate_entry(int id) {
        const tray_parts::MenuEntry* e = entry(id);
        if (!e || !config.on_item) return;
        const std::string item = e->item;  // the handler may replace the menu
        config.on_item(item);
    }
    void emit_menu(const char* signal, GVariant* args);
    // Puts the menu on the bus at menu_path; 0 and the error when it cannot.
    guint export_menu(GError** error);
    GVariant* entry_properties(const tray_parts::MenuEntry& e, const std::vector<std::string>& names) const;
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

}  // namespace kelmor::platform
