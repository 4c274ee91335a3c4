#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace kelmor::platform {

namespace {

// GTK keeps the frame's shadow area and resize edges even where nothing can
// make them transparent: without a compositor (or a window made before one
// started, so without an alpha channel) they are painted opaque around the
// content. There the frame goes, so that the window looks the same either way.
constexpr const char* kFlatClass = "flat-frame";
constexpr const char* kFlatCss =
    "window.flat-frame, window.flat-frame decoration {"
    " margin: 0; padding: 0; border-width: 0; border-radius: 0; box-shadow: none; }";

bool can_draw_shadow(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    return gdk_screen_is_composited(screen) && rgba && gtk_widget_get_visual(window) == rgba;
}

void update_frame(GtkWidget* window) {
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    if (can_draw_shadow(window)) gtk_style_context_remove_class(style, kFlatClass);
    else gtk_style_context_add_class(style, kFlatClass);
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
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    return window;
}

Window::Window(const WindowConfig& config, GtkWindow* window, WebKitWebView* view)
    : label_(config.label), window_(window), view_(view) {}

Window::~Window() { gtk_widget_destroy(GTK_WIDGET(window_)); }

void Window::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void Window::unminimize() { gtk_window_deiconify(window_); }

void Window::minimize() { gtk_window_iconify(window_); }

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

void Window::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

}  // namespace kelmor::platform
