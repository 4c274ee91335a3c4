/*
 * Keeps one tray menu in two forms: GTK widgets that the program pops up itself, and a list of
 * numbered entries that hosts read over D-Bus. TrayMenu::build makes the widgets; Tray::set_menu
 * takes them over, connects their activation and refills the entries, and Tray::relabel changes
 * texts in both forms. Calls from a host arrive in menu_call, which answers from the entries and
 * the revision held in Tray::Impl. A click in either form ends in config.on_item with the item's
 * own id. Each new menu and each successful relabel raises the revision and announces it through
 * emit_menu.
 */
#include "platform/tray.h"

#include "platform/tray_impl.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace kelmor::platform {

using tray_parts::MenuEntry;

namespace {

// GDBus checks incoming arguments against these signatures before it calls menu_call, which is why
// that function unpacks them without testing their types. A signature changed here needs the
// matching g_variant_get and g_variant_new format strings changed with it.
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

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Also the answer for a property that an existing item lacks, not only for an unknown id.
constexpr const char* kNoSuchItem = "org.freedesktop.DBus.Error.InvalidArgs";

// Parsed on the first call and kept for the life of the process, since a registered object goes on
// using it.
GDBusInterfaceInfo* menu_info() {
    static GDBusInterfaceInfo* info = tray_parts::interface_info(kMenuXml);
    return info;
}

// A dbusmenu label shows "_" as a mnemonic mark; ours are plain text.
std::string menu_label(const std::string& label) {
    std::string out;
    for (const char c : label) {
        out += c;
        // Doubling keeps the underscore visible: "save_as" goes out as "save__as", which a host
        // shows as "save_as".
        if (c == '_') out += '_';
    }
    return out;
}

// An empty list of names asks for every property, as dbusmenu has it; otherwise the name must
// match exactly.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// "&s" only borrows each string from the list, so each is copied and the result may outlive the
// list.
std::vector<std::string> strings_of(GVariant* list) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// The item id each menu entry carries, for its activation and relabelling.
constexpr const char* kItemKey = "kelmor-item";

}  // namespace

// Returns a floating a{sv}, which the "@a{sv}" in a caller's format string takes over; a caller
// that uses it in another way must sink and release it, as GetProperty does. Names that an entry
// does not have are left out without an error, so the result may be empty.
GVariant* Tray::Impl::entry_properties(const MenuEntry& e, const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "label"))
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(e.label).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
}

// The root has no label of its own; "submenu" tells the host that it has children to show. The
// reference is floating here too.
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
    // Id 0 is the root and belongs to no entry, since next_entry starts at 1. The menu has one
    // level below the root, so any depth but 0 gives all entries, each with an empty list of
    // children.
    if (parent == 0) {
        if (depth != 0)
            for (const auto& e : entries)
                g_variant_builder_add(&children, "v",
                                      g_variant_new("(i@a{sv}@av)", e.id, entry_properties(e, names),
                                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
        // Passing the builder for "av" ends it and frees what it holds, so only the path that
        // returns null has to clear it by hand.
        return g_variant_new("(i@a{sv}av)", 0, root_properties(names), &children);
    }
    const MenuEntry* e = entry(parent);
    if (!e) {
        g_variant_builder_clear(&children);
        return nullptr;
    }
    // An entry is a leaf: its children list is empty whatever depth was asked for.
    return g_variant_new("(i@a{sv}av)", e->id, entry_properties(*e, names), &children);
}

namespace {

// Each branch answers the invocation exactly once, since the answering call takes the invocation
// over. The strings and arrays borrowed from params must not be used after that. Activation, where
// there is any, comes last, because the handler may replace the menu or end the process.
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
        // The layout is floating and is taken over by the "@" in the reply below. The revision
        // sent with it lets the host match this layout to a LayoutUpdated signal.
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
        // This array points into ids, so ids is released only after the loops that read it.
        const auto* id = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        // Ids the menu lacks are skipped, so the reply can hold fewer items than were asked for.
        const auto add = [&](int which) {
            if (which == 0) g_variant_builder_add(&b, "(i@a{sv})", 0, impl->root_properties(wanted_names));
            else if (const MenuEntry* e = impl->entry(which))
                g_variant_builder_add(&b, "(i@a{sv})", e->id, impl->entry_properties(*e, wanted_names));
        };
        // An empty list of ids stands for all the entries; the root is then not among them.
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
        // The entry is looked up first, which is harmless for 0, as no entry has that id. Asking
        // for the one name gives a dictionary with that property or an empty one.
        GVariant* props = e ? impl->entry_properties(*e, {name}) : id == 0 ? impl->root_properties({name}) : nullptr;
        if (!props) return no_item();
        // The dictionary is floating and nothing takes it over here, so it is sunk first and then
        // released. The value found in it has a reference of its own.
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
        // The root is a valid target for events, but a click on it does nothing, since
        // activate_entry finds no entry 0.
        if (id != 0 && !impl->entry(id)) return no_item();
        // Read before the answer, because event points into the call's parameters, which may be
        // gone once the invocation is answered.
        const bool clicked = g_strcmp0(event, "clicked") == 0;
        // Answered first: Quit may end the process.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (clicked) impl->activate_entry(id);
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        // Clicks are gathered first and carried out after the reply, so that handlers run neither
        // during the walk through the events nor before the host has its answer.
        std::vector<int> clicked;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 time = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &time)) {
            // Each step of the iterator hands out a new reference to the payload, which would leak
            // if it were not released in every round; the event's name is only borrowed.
            g_variant_unref(payload);
            // Unknown ids go back in the error list while the rest of the group is still handled.
            // For ids 1, 9 and 2 in a menu of 1 and 2, the reply is [9] and the clicks on 1 and 2
            // go through.
            if (id != 0 && !impl->entry(id)) g_variant_builder_add(&errors, "i", id);
            else if (g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        // If one handler replaces the menu, the later ids no longer exist and activate_entry
        // passes over them.
        for (const int which : clicked) impl->activate_entry(which);
    } else if (m == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(params, "(i)", &id);
        if (id != 0 && !impl->entry(id)) return no_item();
        // False means the host need not fetch the layout again: changes are announced when they
        // are made, not when the menu opens.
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
        // The first list, of ids whose layout needs an update, is empty for the same reason as in
        // AboutToShow; the second holds the unknown ids.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_builder_end(&errors)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Returns a new floating value, or null with the error set, as GDBus requires of a property
// getter.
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

const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

}  // namespace

// Takes over args in both cases, so callers pass a fresh floating value and never release it.
// Before the menu is on the bus there is nobody to tell, and the value is sunk and released at
// once. A null destination sends the signal to all listeners.
void Tray::Impl::emit_menu(const char* signal, GVariant* args) {
    if (bus && menu_object)
        g_dbus_connection_emit_signal(bus, nullptr, menu_path.c_str(), kMenuInterface, signal, args, nullptr);
    else g_variant_unref(g_variant_ref_sink(args));
}

// The registration holds a bare pointer to this Impl and no function to free it, so the object
// must be unregistered before the Impl goes.
guint Tray::Impl::export_menu(GError** error) {
    return g_dbus_connection_register_object(bus, menu_path.c_str(), menu_info(), &kMenuVTable, this, nullptr, error);
}

// The menu a host asked for by the item (ContextMenu), where it said: on
// X11, where a menu needs no window of the application's to hang from.
void Tray::Impl::pop_up_menu(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    if (!menu || !display || !GDK_IS_X11_DISPLAY(display)) return;
    // Kept in the Impl because the callback below is a plain function without captures and gets
    // only the data pointer. GTK may call it after this method has returned.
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

// On success the result owns one reference to the menu. No handlers are connected yet, as the tray
// that will receive them is not known until set_menu.
tl::expected<TrayMenu, PlatformError> TrayMenu::build(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return tl::unexpected(PlatformError("the tray menu could not be made"));
    // A new widget's reference is floating; sinking it makes it ours, to be dropped by ~TrayMenu
    // or handed on to the tray.
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        if (!entry) {
            g_object_unref(menu);
            return tl::unexpected(PlatformError("the tray menu item " + item.id + " could not be made"));
        }
        // The widget owns this copy of the id and frees it with itself. Both the activate handler
        // and relabel find an item by it.
        g_object_set_data_full(G_OBJECT(entry), kItemKey, g_strdup(item.id.c_str()), g_free);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    // New GTK 3 widgets are hidden, and items left so would be missing from the menu when it pops
    // up.
    gtk_widget_show_all(menu);
    return TrayMenu(GTK_MENU(menu), items);
}

// The source is left without a menu, so the reference is dropped once, and set_menu can tell a
// TrayMenu that was already used.
TrayMenu::TrayMenu(TrayMenu&& other) noexcept : menu_(other.menu_), items_(std::move(other.items_)) {
    other.menu_ = nullptr;
}

TrayMenu& TrayMenu::operator=(TrayMenu&& other) noexcept {
    // Without this test, assigning a menu to itself would release it and leave the object empty.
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

// Takes the menu by value and empties it. The handlers connected here hold a bare pointer to the
// Impl, so the widgets must not be activated after it is gone.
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
    // The old menu's reference is dropped before the pointer is overwritten, or it would leak.
    if (impl_->menu) g_object_unref(impl_->menu);
    impl_->menu = menu.menu_;
    menu.menu_ = nullptr;  // our reference now belongs to the tray
    // New ids on the bus: a host that still shows the old menu finds none
    // of its items.
    impl_->entries.clear();
    // The counter goes on from menu to menu: a first menu of two items gets ids 1 and 2, the next
    // one 3 and 4. This loop must run before items_ is moved out below.
    for (const auto& item : menu.items_) impl_->entries.push_back({impl_->next_entry++, item.id, item.label});
    items_ = std::move(menu.items_);
    ++impl_->revision;
    // Parent 0 tells the host that everything below the root has changed. The revision is raised
    // first, so the signal and a later GetLayout carry the same number.
    impl_->emit_menu("LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
    return {};
}

// All or nothing: each id is looked up before the first label changes, so an unknown one leaves
// the menu as it was. Without a menu the map is empty and any label given is refused.
tl::expected<void, PlatformError> Tray::relabel(const std::vector<MenuItem>& labels) {
    std::map<std::string, GtkMenuItem*, std::less<>> widgets;
    GList* children = impl_->menu ? gtk_container_get_children(GTK_CONTAINER(impl_->menu)) : nullptr;
    for (GList* l = children; l; l = l->next)
        if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kItemKey)))
            widgets.emplace(id, GTK_MENU_ITEM(l->data));
    // Frees only the list's nodes; the widgets stay alive through the menu, so the pointers in the
    // map remain valid.
    g_list_free(children);
    for (const auto& item : labels)
        if (!widgets.contains(item.id)) return tl::unexpected(PlatformError("the tray menu has no item " + item.id));
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& item : labels) {
        // A text lives in three places, the widget, items_ and the bus entries, and all three must
        // change together. The entries keep their ids, so a host can match the new labels to the
        // items it already shows.
        gtk_menu_item_set_label(widgets.at(item.id), item.label.c_str());
        for (auto& kept : items_)
            if (kept.id == item.id) kept.label = item.label;
        for (auto& entry : impl_->entries) {
            if (entry.item != item.id) continue;
            entry.label = item.label;
            g_variant_builder_add(&changed, "(i@a{sv})", entry.id, impl_->entry_properties(entry, {"label"}));
        }
    }
    // The second list, of properties removed, is always empty here: a relabel only gives a
    // property a new value.
    impl_->emit_menu("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})@a(ias))", &changed,
                                                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    ++impl_->revision;
    impl_->emit_menu("LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
    return {};
}

}  // namespace kelmor::platform
