#include "platform/dialog.h"

#include "platform/main_thread.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>

namespace kelmor::platform {

namespace {

using Picked = tl::expected<std::optional<std::filesystem::path>, PlatformError>;

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    std::promise<Picked> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Picked result = std::optional<std::filesystem::path>();
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        if (path) {
            result = std::optional<std::filesystem::path>(path);
        } else {
            char* uri = file ? g_file_get_uri(file) : nullptr;
            result = tl::unexpected(
                PlatformError(std::string("the chosen file is not a local file: ") + (uri ? uri : "(none)")));
            g_free(uri);
        }
        g_free(path);
        if (file) g_object_unref(file);
    }
    g_object_unref(pending->dialog);
    pending->done.set_value(std::move(result));
}

// GTK's file chooser gives the keyboard focus to its location field (Ctrl+L,
// or a name typed over the file list) before that field is realized, which
// happens at the next frame. Key events that come before it (the keystroke's
// own release, the next letters of a name typed quickly) go to a widget that
// is not realized: each is lost, and each prints "gtk_widget_event: assertion
// 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed". Realized at once, the
// field takes them.
gboolean realize_focus(GtkWidget* dialog, GdkEventKey*, gpointer) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
    return FALSE;  // the dialog handles the key as it would have
}

constexpr const char* kKeysKey = "kelmor-realizes-focus";

// The chooser dialog that stands in for the native one where no portal is
// used; a portal's dialog belongs to another process.
void realize_focus_before_keys() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        GtkWidget* window = GTK_WIDGET(l->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_visible(window) ||
            g_object_get_data(G_OBJECT(window), kKeysKey))
            continue;
        g_object_set_data(G_OBJECT(window), kKeysKey, GINT_TO_POINTER(1));
        g_signal_connect(window, "key-press-event", G_CALLBACK(realize_focus), nullptr);
        g_signal_connect(window, "key-release-event", G_CALLBACK(realize_focus), nullptr);
    }
    g_list_free(windows);
}

}  // namespace

std::string any_case_glob(const std::string& extension) {
    std::string glob = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(u));
            glob += static_cast<char>(std::toupper(u));
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

tl::expected<std::optional<std::filesystem::path>, PlatformError> pick_file(const std::string& title,
                                                                            const FileFilter& filter) {
    if (on_main_thread()) return tl::unexpected(PlatformError("the open dialog cannot wait on the main thread"));
    auto pending = std::make_unique<Pending>();
    auto answer = pending->done.get_future();
    post_to_main([title, filter, pending = pending.release()] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                   nullptr, nullptr);
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, any_case_glob(ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);  // takes the filter
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        pending->dialog = dialog;
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        realize_focus_before_keys();
    });
    return answer.get();
}

void ask(const Question& question, Window* over, std::function<void(std::size_t)> answered) {
    GtkWindow* parent = over ? over->gtk_window() : nullptr;
    // Made transient for the parent; a window manager that places other
    // windows by itself (fluxbox: the screen's top left corner) keeps the
    // place asked for.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // In the taskbar, as a window of its own: the window it belongs to may
    // stay out of it (a tray brings that back).
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    for (std::size_t i = 0; i < question.answers.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), question.answers[i].c_str(), static_cast<gint>(i));
    if (!question.answers.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto* callback = new std::function<void(std::size_t)>(std::move(answered));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(std::size_t)>> then(
                             static_cast<std::function<void(std::size_t)>*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // Closed by its window's button or Escape: the default.
                         (*then)(response >= 0 ? static_cast<std::size_t>(response) : 0);
                     }),
                     callback);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kelmor::platform
