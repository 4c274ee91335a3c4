#include "platform/main_thread.h"

#include <glib.h>

#include <memory>

namespace kelmor::platform {

void post_to_main(std::function<void()> job) {
    auto* owned = new std::function<void()>(std::move(job));
    GSource* source = g_idle_source_new();
    // Default priority rather than idle priority: replies and window requests
    // must not wait behind redraws.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may unwind through the main loop's C frames.
                g_printerr("a job posted to the main thread failed\n");
            }
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace kelmor::platform
