// bench_script.h — adding the benchmark's script and handler to a web view.
#pragma once

#include "bench_page.h"

#include <webkit2/webkit2.h>

namespace kelmor::bench {

// Once per process: the first message is the first script.
inline void watch_first_script(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::kelmorBench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         static bool said = false;
                         if (!said) say_first_script();
                         said = true;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kBenchHandler);
    WebKitUserScript* script =
        webkit_user_script_new(kBenchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace kelmor::bench
