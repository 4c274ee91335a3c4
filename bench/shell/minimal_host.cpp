// The anchor: the least a WebKitGTK program does to show one page — one
// window, one web view with WebKit's defaults, the page's three files from a
// custom scheme — and the program's answers to the page's start-up commands,
// as the program gave them on this machine in the same run of the benchmark
// (`--answers FILE`, bench_page.h), so that the page draws the same first view.
// With --record-answers after them it also prints the commands it answers, as
// the program's host does.
#include "bench_script.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Each command's reply as the page receives it.
std::map<std::string, std::string> answers;

void read_answers(const char* path) {
    gchar* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, &error)) {
        std::fprintf(stderr, "kelmor-bench: the anchor cannot read its answers %s: %s\n", path, error->message);
        std::exit(1);
    }
    if (!kelmor::bench::read_answer_lines(text, answers)) {
        std::fprintf(stderr, "kelmor-bench: the anchor's answers %s are not a table of answers\n", path);
        std::exit(1);
    }
    g_free(text);
}

// The built page's files as they are on disk; anything else is the document.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.find("..") != std::string::npos || path == "/" || path.empty()) path = "/index.html";
    const char* type = "text/html";
    if (path.ends_with(".js")) type = "text/javascript";
    else if (path.ends_with(".css")) type = "text/css";
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    // A missing file would show WebKit's error page in place of the page and
    // measure that: the anchor stops instead.
    if (!g_file_get_contents((std::string(KELMOR_BENCH_PAGE_DIST) + path).c_str(), &body, &size, &error)) {
        std::fprintf(stderr, "kelmor-bench: the anchor cannot serve %s: %s\n", path.c_str(), error->message);
        std::exit(1);
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
}

// The program's answer to each command; a command it was not asked gets an
// error the page shows, and a line here, so a difference is seen.
void answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    gchar* name = jsc_value_to_string(cmd);
    g_object_unref(cmd);
    std::string envelope;
    if (const auto found = answers.find(name); found != answers.end()) envelope = found->second;
    if (envelope.empty()) {
        std::fprintf(stderr, "kelmor-bench: the anchor has no answer for %s\n", name);
        envelope = std::string(R"({"ok":false,"error":"Command )") + name + R"( not found"})";
    }
    g_free(name);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

}  // namespace

int main(int argc, char** argv) {
    const bool record = argc == 4 && std::strcmp(argv[3], "--record-answers") == 0;
    if ((argc != 3 && !record) || std::strcmp(argv[1], "--answers") != 0) {
        std::fprintf(stderr, "usage: %s --answers FILE [--record-answers]\n", argv[0]);
        return 2;
    }
    read_answers(argv[2]);
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 520);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    kelmor::bench::watch_first_script(view);
    if (record) kelmor::bench::record_answers(view);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::kelmor", G_CALLBACK(answer), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelmor", nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "bench://localhost/index.html");
    gtk_main();
    return 0;
}
