/*
 * Turns GTK's drag signals on the web view into the page's enter, over, leave and drop events. The
 * handlers share one DropState that lives as long as the view. The first motion requests the
 * addresses and their arrival sends "enter"; later motions send "over", and a drop requests the
 * addresses again, with the dropping flag telling on_data which event to send. A leave is held
 * back until the loop is idle, so that a drop right behind it can cancel it. Drags without a list
 * of addresses are passed on to the view's own handlers.
 */
#include "platform/file_drop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace kelmor::platform {

namespace {

struct DropState {
    DropEmit emit;
    // Set at the first motion, before the addresses have arrived and "enter" is sent.
    bool entered = false;
    // True from the drop signal until its data has been reported.
    bool dropping = false;
    // The idle source that will report a leave; 0 when none waits.
    guint pending_leave = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// Atoms are interned, so equal names give equal atoms and comparing them is enough.
bool carries_files(GdkDragContext* context) {
    for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list()) return true;
    return false;
}

nlohmann::json position(int x, int y) { return {{"x", x}, {"y", y}}; }

// The local paths of the dropped addresses, in their order; anything that is
// not a local file is left out.
nlohmann::json paths(GtkSelectionData* data) {
    nlohmann::json out = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
        // Null for an address that is not a file, such as a web page's. A selection without
        // addresses gives an empty array.
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            out.push_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return out;
}

// The id is cleared along with the source, so no source is removed twice.
void cancel_leave(DropState* s) {
    if (s->pending_leave) g_source_remove(s->pending_leave);
    s->pending_leave = 0;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    // FALSE lets the view's own handler see the drag; TRUE below ends the emission here.
    if (!carries_files(context)) return FALSE;
    cancel_leave(s);
    if (!s->entered) {
        s->entered = true;
        // The paths come with the data; "enter" is sent when they arrive.
        g_object_set_data(G_OBJECT(context), "kelmor-enter", GINT_TO_POINTER(1));
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else {
        s->emit("drag://over", JsonText::of(nlohmann::json{{"position", position(x, y)}}));
    }
    // GTK expects an answer for a motion that is claimed; this one offers a copy.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_leave_later(gpointer data) {
    auto* s = static_cast<DropState*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id must not stay behind for cancel_leave.
    s->pending_leave = 0;
    if (!s->dropping && s->entered) s->emit("drag://leave", JsonText::null());
    s->entered = false;
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (!carries_files(context)) return;
    // This signal has no return value to claim it with, so the emission is stopped by name to keep
    // it from the view.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK leaves just before it drops: wait for the drop that may follow.
    cancel_leave(s);
    s->pending_leave = g_idle_add(on_leave_later, s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (!carries_files(context)) return FALSE;
    cancel_leave(s);
    s->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto* s = static_cast<DropState*>(data);
    // Data of another type was requested by the view itself and goes on to it.
    if (gtk_selection_data_get_target(selection) != uri_list()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (s->dropping) {
        s->emit("drag://drop", JsonText::of(nlohmann::json{{"paths", paths(selection)}, {"position", position(x, y)}}));
        // Success, and no deletion: the dragged files stay with their source.
        gtk_drag_finish(context, TRUE, FALSE, time);
        s->dropping = false;
        s->entered = false;
        return;
    }
    if (g_object_get_data(G_OBJECT(context), "kelmor-enter")) {
        // The mark is taken off so that one request gives one "enter".
        g_object_set_data(G_OBJECT(context), "kelmor-enter", nullptr);
        s->emit("drag://enter",
                JsonText::of(nlohmann::json{{"paths", paths(selection)}, {"position", position(x, y)}}));
    }
}

}  // namespace

void watch_file_drops(WebKitWebView* view, DropEmit emit) {
    auto* state = new DropState{std::move(emit)};
    g_object_set_data_full(
        G_OBJECT(view), "kelmor-file-drops", state, +[](gpointer p) {
            auto* s = static_cast<DropState*>(p);
            // A waiting idle source holds the raw state pointer and would run after the delete.
            cancel_leave(s);
            delete s;
        });
    // Connected before the view's own handlers run (they are its class's).
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace kelmor::platform
