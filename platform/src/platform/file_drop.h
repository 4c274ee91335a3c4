// file_drop.h — files dragged onto the window become the page's events
// "drag://enter" {paths, position}, "drag://over" {position},
// "drag://leave" and "drag://drop" {paths, position}, positions in the view's
// logical pixels.
// Guarantees: a drag of files never reaches the web view, so the view never
// navigates to a dropped file; other drags (text within the page) are the
// view's own; a leave that is only GTK's step before the drop is not reported.
#pragma once

#include "platform/json_text.h"

#include <functional>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace kelmor::platform {

using DropEmit = std::function<void(std::string_view event, const JsonText& payload)>;

// Watches the view for file drags for as long as the view lives; main thread.
void watch_file_drops(WebKitWebView* view, DropEmit emit);

}  // namespace kelmor::platform
