#include "platform/window.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace kelmor::platform {

namespace {

// GTK keeps the frame's shadow area and resize edges even where nothing can
// make them transparent: without a compositor (or a window made before one
// started, so without an alpha channel) they are painted opaque around the
// content. There the frame goes, so that the window looks the same either way.
constexpr const char* kFlatClass = "flat-frame";
constexpr const char* kFlatCss = "window.flat-frame, window.flat-frame decoration {"
                                 " margin: 0; padding: 0; border-width: 0; border-radius: 0; box-shadow: none; }";

bool can_draw_shadow(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    return gdk_screen_is_composited(screen) && rgba && gtk_widget_get_visual(window) == rgba;
}

void place_bands(GtkWidget* window);

void update_frame(GtkWidget* window) {
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    if (can_draw_shadow(window)) gtk_style_context_remove_class(style, kFlatClass);
    else gtk_style_context_add_class(style, kFlatClass);
    place_bands(window);
}

// Where the frame goes, nothing along the window's edges would resize it: a
// band of input-only windows over the page's outermost pixels hands a press
// there to the window manager's resize, with the cursor of that edge. The
// corners reach a little way along both of their edges.
constexpr int kBand = 5;     // logical pixels
constexpr int kCorner = 16;  // logical pixels along each edge

struct ResizeBand {
    GdkWindowEdge edge;
    const char* cursor;
    GdkWindow* window = nullptr;
};

struct ResizeBands {
    ResizeBand bands[8] = {
        {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH, "n-resize"},
        {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"}, {GDK_WINDOW_EDGE_WEST, "w-resize"},
        {GDK_WINDOW_EDGE_EAST, "e-resize"},        {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
        {GDK_WINDOW_EDGE_SOUTH, "s-resize"},       {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
    };
};

constexpr const char* kBandsKey = "kelmor-resize-bands";

ResizeBands* bands_of(GtkWidget* window) {
    return static_cast<ResizeBands*>(g_object_get_data(G_OBJECT(window), kBandsKey));
}

bool is_west(GdkWindowEdge e) {
    return e == GDK_WINDOW_EDGE_NORTH_WEST || e == GDK_WINDOW_EDGE_WEST || e == GDK_WINDOW_EDGE_SOUTH_WEST;
}
bool is_east(GdkWindowEdge e) {
    return e == GDK_WINDOW_EDGE_NORTH_EAST || e == GDK_WINDOW_EDGE_EAST || e == GDK_WINDOW_EDGE_SOUTH_EAST;
}
bool is_north(GdkWindowEdge e) {
    return e == GDK_WINDOW_EDGE_NORTH_WEST || e == GDK_WINDOW_EDGE_NORTH || e == GDK_WINDOW_EDGE_NORTH_EAST;
}
bool is_south(GdkWindowEdge e) {
    return e == GDK_WINDOW_EDGE_SOUTH_WEST || e == GDK_WINDOW_EDGE_SOUTH || e == GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Whether the window may be resized from its edges now: a maximized, tiled or
// full-screen window keeps its size, and where GTK's own frame shows, its
// edges do the resizing.
bool wants_bands(GtkWidget* window) {
    if (!gtk_widget_get_realized(window) || !gtk_window_get_resizable(GTK_WINDOW(window))) return false;
    if (!gtk_style_context_has_class(gtk_widget_get_style_context(window), kFlatClass)) return false;
    const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(window));
    return !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                      GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED |
                      GDK_WINDOW_STATE_RIGHT_TILED));
}

void place_bands(GtkWidget* window) {
    ResizeBands* bands = bands_of(window);
    if (!bands || !bands->bands[0].window) return;
    const bool shown = wants_bands(window);
    GdkWindow* parent = gtk_widget_get_window(window);
    const int w = gdk_window_get_width(parent), h = gdk_window_get_height(parent);
    const int corner = std::min(kCorner, std::min(w, h) / 2);
    for (const ResizeBand& band : bands->bands) {
        if (!shown) {
            gdk_window_hide(band.window);
            continue;
        }
        const bool west = is_west(band.edge), east = is_east(band.edge);
        const bool north = is_north(band.edge), south = is_south(band.edge);
        int x = 0, y = 0, bw = kBand, bh = kBand;
        if ((west || east) && (north || south)) {
            bw = bh = corner;
            x = east ? w - corner : 0;
            y = south ? h - corner : 0;
            // An L along the two edges, not the square between them.
            cairo_rectangle_int_t across{0, south ? corner - kBand : 0, corner, kBand};
            cairo_rectangle_int_t down{east ? corner - kBand : 0, 0, kBand, corner};
            cairo_region_t* shape = cairo_region_create_rectangle(&across);
            cairo_region_union_rectangle(shape, &down);
            gdk_window_input_shape_combine_region(band.window, shape, 0, 0);
            cairo_region_destroy(shape);
        } else if (north || south) {
            x = corner;
            bw = std::max(1, w - 2 * corner);
            y = south ? h - kBand : 0;
        } else {
            y = corner;
            bh = std::max(1, h - 2 * corner);
            x = east ? w - kBand : 0;
        }
        gdk_window_move_resize(band.window, x, y, bw, bh);
        gdk_window_show(band.window);
        // Above the page's own window, also one made after the bands.
        gdk_window_raise(band.window);
    }
}

void make_bands(GtkWidget* window) {
    ResizeBands* bands = bands_of(window);
    if (!bands || bands->bands[0].window) return;
    GdkWindow* parent = gtk_widget_get_window(window);
    GdkDisplay* display = gdk_window_get_display(parent);
    for (ResizeBand& band : bands->bands) {
        GdkWindowAttr attr{};
        attr.window_type = GDK_WINDOW_CHILD;
        attr.wclass = GDK_INPUT_ONLY;
        attr.width = attr.height = 1;
        attr.event_mask = GDK_BUTTON_PRESS_MASK;
        attr.cursor = gdk_cursor_new_from_name(display, band.cursor);
        band.window = gdk_window_new(parent, &attr, attr.cursor ? GDK_WA_CURSOR : 0);
        if (attr.cursor) g_object_unref(attr.cursor);
        gtk_widget_register_window(window, band.window);
    }
    place_bands(window);
}

void drop_bands(GtkWidget* window) {
    ResizeBands* bands = bands_of(window);
    if (!bands) return;
    for (ResizeBand& band : bands->bands) {
        if (!band.window) continue;
        gtk_widget_unregister_window(window, band.window);
        gdk_window_destroy(band.window);
        band.window = nullptr;
    }
}

gboolean press_band(GtkWidget* window, GdkEventButton* event, gpointer) {
    ResizeBands* bands = bands_of(window);
    if (!bands || event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    for (const ResizeBand& band : bands->bands) {
        if (band.window != event->window) continue;
        gtk_window_begin_resize_drag(GTK_WINDOW(window), band.edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
    }
    return FALSE;
}

void resize_from_edges(GtkWindow* window, WebKitWebView* view) {
    g_object_set_data_full(
        G_OBJECT(window), kBandsKey, new ResizeBands, +[](gpointer p) { delete static_cast<ResizeBands*>(p); });
    // Made once the page's window exists, so that they lie above it.
    g_signal_connect_object(view, "realize", G_CALLBACK(make_bands), window,
                            static_cast<GConnectFlags>(G_CONNECT_SWAPPED | G_CONNECT_AFTER));
    g_signal_connect(window, "unrealize", G_CALLBACK(+[](GtkWidget* w, gpointer) { drop_bands(w); }), nullptr);
    g_signal_connect_after(window, "size-allocate",
                           G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) { place_bands(w); }), nullptr);
    g_signal_connect_after(window, "window-state-event",
                           G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState*, gpointer) -> gboolean {
                               place_bands(w);
                               return FALSE;
                           }),
                           nullptr);
    g_signal_connect(window, "button-press-event", G_CALLBACK(press_band), nullptr);
}

void keep_frame_drawable(GtkWindow* window) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kFlatCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // GTK picks the visual at realisation: decide again then, and whenever a
    // compositor comes or goes.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { update_frame(w); }), nullptr);
    g_signal_connect_object(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed",
                            G_CALLBACK(+[](GdkScreen*, gpointer w) { update_frame(GTK_WIDGET(w)); }), window,
                            G_CONNECT_DEFAULT);
    update_frame(GTK_WIDGET(window));
}

// Where the desktop composites nothing, the area a tooltip leaves is exposed
// to the view, which does not paint it again by itself: a blank box would
// stay. So the view is drawn again whenever a tooltip window goes away.
void redraw_after_tooltips(WebKitWebView* view) {
    g_signal_connect(view, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                         GList* windows = gtk_window_list_toplevels();
                         for (GList* l = windows; l; l = l->next) {
                             GObject* tip = G_OBJECT(l->data);
                             if (std::string_view(G_OBJECT_TYPE_NAME(tip)) != "GtkTooltipWindow") continue;
                             if (g_object_get_data(tip, "redraws-view")) continue;
                             g_object_set_data(tip, "redraws-view", widget);
                             g_signal_connect_object(tip, "unmap", G_CALLBACK(gtk_widget_queue_draw), widget,
                                                     G_CONNECT_SWAPPED);
                         }
                         g_list_free(windows);
                         return FALSE;  // WebKit's own handler decides what is shown
                     }),
                     nullptr);
}

// The view's tooltip shows the title the page had when the pointer last
// moved: one the page changes under a resting pointer (a button's text that
// follows its state) would stay stale. A script in a world of its own, which
// the page can neither see nor call, tells of each title change; the view
// then looks again at what lies under the pointer, as a move there would have
// it do.
constexpr const char* kTitleWorld = "platform-tooltips";
constexpr const char* kTitleHandler = "titleChanged";
constexpr const char* kTitleScript =
    "new MutationObserver(() => window.webkit.messageHandlers.titleChanged.postMessage(null))"
    ".observe(document, {subtree: true, attributes: true, attributeFilter: ['title']});";

void look_under_pointer(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    if (!gtk_widget_get_mapped(widget)) return;
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    if (!window || !pointer) return;
    // Only where the pointer really is over this window, not over another
    // program's window above it.
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (!under || gdk_window_get_toplevel(under) != gdk_window_get_toplevel(window)) return;
    double x = 0, y = 0;
    GdkModifierType state{};
    gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
    if (x < 0 || y < 0 || x >= gdk_window_get_width(window) || y >= gdk_window_get_height(window)) return;
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = origin_x + x;
    event->motion.y_root = origin_y + y;
    event->motion.state = state;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

void follow_title_changes(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new_for_world(kTitleScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kTitleWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kTitleHandler, kTitleWorld);
    const std::string signal = std::string("script-message-received::") + kTitleHandler;
    g_signal_connect_object(content, signal.c_str(),
                            G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer view) {
                                look_under_pointer(WEBKIT_WEB_VIEW(view));
                            }),
                            view, G_CONNECT_DEFAULT);
}

// Where and when the primary button last went down on the page: a move the
// page starts once the pointer has left that point starts from there, so that
// the point taken stays under the pointer.
struct PagePress {
    int x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
};
constexpr const char* kPressKey = "kelmor-page-press";

gboolean note_press(GtkWidget* view, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto* press = static_cast<PagePress*>(g_object_get_data(G_OBJECT(view), kPressKey));
    press->x_root = static_cast<int>(event->x_root);
    press->y_root = static_cast<int>(event->y_root);
    press->time = event->time;
    return FALSE;
}

// Whether the window manager starts a window asked to start minimized
// (mapped iconic) minimized. Mutter does not while its overview shows, as
// at a login: it marks the window hidden and shows it all the same, not
// drawn, its minimize button dead. A Wayland compositor never hears of it.
bool starts_minimized(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    const std::string_view manager = gdk_x11_screen_get_window_manager_name(gtk_widget_get_screen(window));
    return manager != "GNOME Shell" && !manager.starts_with("Mutter");
}

void remember_presses(WebKitWebView* view) {
    g_object_set_data_full(
        G_OBJECT(view), kPressKey, new PagePress, +[](gpointer p) { delete static_cast<PagePress*>(p); });
    g_signal_connect(view, "button-press-event", G_CALLBACK(note_press), nullptr);
}

}  // namespace

GtkWindow* make_gtk_window(const WindowConfig& config, WebKitWebView* view) {
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    if (!config.decorations) {
        if (config.shadow) {
            // A title bar that is never shown keeps GTK's client-side frame —
            // shadow and resize edges — without drawing a title bar.
            gtk_window_set_titlebar(window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
            keep_frame_drawable(window);
            resize_from_edges(window, view);
        } else {
            gtk_window_set_decorated(window, FALSE);
        }
    }
    if (config.icon && config.icon->width > 0 && config.icon->height > 0 &&
        config.icon->pixels.size() == static_cast<std::size_t>(config.icon->width) * config.icon->height * 4) {
        GBytes* bytes = g_bytes_new(config.icon->pixels.data(), config.icon->pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon->width,
                                                      config.icon->height, config.icon->width * 4);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    // The minimum applies to the content, so it holds whatever frame the desktop adds.
    if (config.min_width > 0 || config.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
    redraw_after_tooltips(view);
    follow_title_changes(view);
    remember_presses(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    return window;
}

Window::Window(const WindowConfig& config, GtkWindow* window, WebKitWebView* view)
    : label_(config.label), window_(window), view_(view), skip_taskbar_(config.skip_taskbar) {
    // Back from minimized, a window kept out of taskbars leaves them again.
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         auto* self = static_cast<Window*>(data);
                         if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                             !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
                             self->minimizing_ = false;
                             self->apply_skip_taskbar();
                         }
                         return FALSE;
                     }),
                     this);
    // A minimize asked before the window was shown, made once the window
    // manager has taken it in: under X11 its first map, under Wayland the
    // compositor's first configure.
    const auto taken_in = +[](GtkWidget* widget, GdkEvent* event, gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        const bool wayland = GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
        if ((event->type == GDK_MAP) == wayland || !std::exchange(self->minimize_when_shown_, false)) return FALSE;
        self->minimize();
        return FALSE;
    };
    g_signal_connect(window_, "map-event", G_CALLBACK(taken_in), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(taken_in), this);
}

Window::~Window() { gtk_widget_destroy(GTK_WIDGET(window_)); }

void Window::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void Window::hide() {
    minimize_when_shown_ = false;
    gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::unminimize() {
    minimizing_ = false;
    minimize_when_shown_ = false;
    apply_skip_taskbar();
    gtk_window_deiconify(window_);
}

void Window::minimize() {
    minimizing_ = true;
    // Sent before the request to minimize, so the window manager has it first.
    apply_skip_taskbar();
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_)) && !starts_minimized(GTK_WIDGET(window_))) {
        minimize_when_shown_ = true;
        return;
    }
    gtk_window_iconify(window_);
}

void Window::set_skip_taskbar(bool skip) {
    skip_taskbar_ = skip;
    apply_skip_taskbar();
}

void Window::apply_skip_taskbar() {
    const gboolean skip = skip_taskbar_ && !minimizing_;
    if (gtk_window_get_skip_taskbar_hint(window_) != skip) gtk_window_set_skip_taskbar_hint(window_, skip);
}

void Window::focus() { focus(gtk_get_current_event_time()); }

void Window::focus(uint32_t time) {
    gtk_window_present_with_time(window_, time);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool Window::focused() const { return gtk_window_is_active(window_); }

bool Window::minimized() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

bool Window::maximized() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
}

void Window::toggle_maximize() {
    if (!gtk_window_get_resizable(window_)) return;
    if (maximized()) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

void Window::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    GdkModifierType state{};
    gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window_)), nullptr, &state);
    const auto* press = static_cast<const PagePress*>(g_object_get_data(G_OBJECT(view_), kPressKey));
    if (press && press->time != GDK_CURRENT_TIME && (state & GDK_BUTTON1_MASK)) {
        gtk_window_begin_move_drag(window_, 1, press->x_root, press->y_root, press->time);
        return;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

}  // namespace kelmor::platform
