// desktop_ops.h — the desktop services the page's operations use: writing text
// to the clipboard, the start-at-login entry, and restarting the process.
// Guarantees: the autostart entry is an XDG desktop entry whose Exec line
// gives back exactly the program path and arguments it was made from; it is
// written atomically; a missing entry means "not enabled", never an error;
// restart returns only when it failed, with the reason.
// Not here: which of these the page may call (the grant), the operations' names.
#pragma once

#include "platform/app.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace kelmor::platform {

// Puts the text on the desktop's clipboard (the CLIPBOARD selection under
// X11); main thread only.
void write_clipboard_text(std::string_view text);

// The Exec value of a desktop entry for the program and its arguments: each
// argument quoted where the entry format needs it, then escaped as an entry's
// string value.
std::string exec_line(const std::vector<std::string>& argv);

struct AutostartEntry {
    std::filesystem::path config_dir;  // $XDG_CONFIG_HOME; the entry is autostart/<name>.desktop in it
    std::string name;                  // the application's name, shown by session managers
    std::vector<std::string> argv;     // the program's path, then its start-at-login arguments
};

std::filesystem::path autostart_file(const AutostartEntry& entry);
tl::expected<void, PlatformError> enable_autostart(const AutostartEntry& entry);
tl::expected<void, PlatformError> disable_autostart(const AutostartEntry& entry);
tl::expected<bool, PlatformError> autostart_enabled(const AutostartEntry& entry);

// Gives up the single-instance name on the bus (so that the new process is
// not a second instance of this one), then replaces the process with the
// program and its arguments. On failure the name is asked for again and the
// reason returned.
PlatformError restart(GDBusConnection* bus, const std::string& bus_name, const std::vector<std::string>& argv);

}  // namespace kelmor::platform
