// tray.h — the tray icon "main" with its two items, Show and Quit, in the
// three UI languages, and their handlers; a left click on the icon shows
// the window; hosts list it by the application's name and id.
// Guarantees: the menu never mixes languages; relabelling keeps the items,
// their ids on the bus included, and the handler; Quit ends the process with
// status 0 whatever still runs, once the page has handed over its open texts
// or a moment has passed, and asks first while a recording waits only in
// memory (ending.h).
// Not here: the indicator itself (platform/tray.h).
#pragma once

#include "platform/app.h"
#include "platform/tray.h"
#include "store/settings.h"

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace kelmor::desktop::tray {

inline constexpr std::string_view kTrayId = "main";

// The items in order, "show" then "quit", labelled in the language.
std::vector<platform::MenuItem> items(settings::UiLanguage language);

tl::expected<platform::TrayMenu, platform::PlatformError> menu(settings::UiLanguage language);

// A left click on the icon shows the window; the window follows the tray
// host's coming and going (window.h).
tl::expected<void, platform::PlatformError> create(platform::App& app, settings::UiLanguage language);

// Whether a tray host shows the icon; false without a tray, and until the
// tray's host is known.
bool host_shown();
// Whether host_shown is known yet: the tray does not wait for a StatusNotifier
// watcher's answer, and the window follows it when it comes (window.h).
bool host_known();

// No tray yet: nothing happens, and that is success.
tl::expected<void, platform::PlatformError> relabel(settings::UiLanguage language);

// Ends the process with status 0 at once: output flushed, the tray's files
// removed, no destructors run (worker threads may still be busy).
[[noreturn]] void quit_now();

}  // namespace kelmor::desktop::tray
