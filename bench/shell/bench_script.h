// bench_script.h — adding the benchmark's scripts and handler to a web view.
#pragma once

#include "bench_page.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace kelmor::bench {

inline void add_script(WebKitWebView* view, const char* source, WebKitUserScriptInjectionTime when) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr,
                                                      nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// The first script is told once per process; the page's other lines are
// printed as they are.
inline void watch_first_script(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::kelmorBench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         gchar* line = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         static bool said = false;
                         if (!std::strchr(line, ' ')) {
                             if (!said) say_first_script();
                             said = true;
                         } else {
                             std::printf("%s\n", line);
                             std::fflush(stdout);
                         }
                         g_free(line);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kBenchHandler);
    add_script(view, kBenchScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    add_script(view, kShapeScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

// Prints each command and its answer, and each event, as "answer <json>" and
// "event <json>" lines.
inline void record_answers(WebKitWebView* view) {
    add_script(view, kRecordScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
}

}  // namespace kelmor::bench
