// The anchor: the least a WebKitGTK program does to show one page — one
// window, one web view, the page's three files from a custom scheme, and
// nothing else.
#include "bench_script.h"
#include "minimal_page.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string_view>

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    const char* body = kIndexHtml;
    const char* type = "text/html";
    if (path == "/assets/app.js") body = kAppJs, type = "text/javascript";
    else if (path == "/assets/style.css") body = kStyleCss, type = "text/css";
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)), type);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 520);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    kelmor::bench::watch_first_script(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "bench://localhost/index.html");
    gtk_main();
    return 0;
}
