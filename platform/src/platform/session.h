// session.h — what the application needs of the user's graphical session
// before anything is built: a display, and the per-user folders.
// Guarantees: open_display never ends the process (GTK's own start would
// exit on a missing display); the folders are absolute or an error.
#pragma once

#include "platform/app.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kelmor::platform {

// Opens the default display for GTK, and starts the web engine's threading
// with its signal guarded (guard_engine_signal); fails with GTK's reason when
// there is no display.
tl::expected<void, PlatformError> open_display();

// Whether the desktop session is a Wayland one: the window is on a Wayland
// display, or WAYLAND_DISPLAY names one (the window may be on XWayland while
// the desktop around it is Wayland). Asked after open_display.
bool wayland_session();

// $XDG_CONFIG_HOME/<id> (else ~/.config/<id>) and $XDG_DATA_HOME/<id>
// (else ~/.local/share/<id>); nothing is created.
tl::expected<std::filesystem::path, PlatformError> user_config_dir(std::string_view id);
tl::expected<std::filesystem::path, PlatformError> user_data_dir(std::string_view id);

// Creates the folder where it is missing, with every missing folder above
// it, each private to the user (0700) as the XDG base-directory rules ask;
// a folder that exists keeps its mode.
tl::expected<void, PlatformError> make_private_folder(const std::filesystem::path& folder);

// The application's configuration, data and cache folders (the cache's is
// $XDG_CACHE_HOME/<id>, else ~/.cache/<id>) made with make_private_folder.
// The web engine would otherwise make the data and cache ones, and the
// XDG folders above them, open to all that the umask allows.
tl::expected<void, PlatformError> make_user_folders(std::string_view id);

// From now on SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C), and every
// other signal whose default would end the process, no longer kill it at
// once: the first runs `end` on the main loop; a second one within `grace`
// of the first (logind sends SIGHUP right after its SIGTERM) changes nothing;
// any other ends the process as that signal does by default. Left alone: the
// signals that tell of the process's own fault (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT) and those a library has taken already.
// SIGPIPE and SIGXFSZ are ignored: the write that raised them fails instead.
void on_end_signals(std::function<void()> end, std::chrono::milliseconds grace);

// The first thing the process does (before main: the program calls it from
// its .preinit_array): the end signals that on_end_signals takes are caught
// from here on, and one that comes before on_end_signals is held for it, which
// then runs the end on the main loop at once; a signal the parent left
// blocked is let through. The web engine's signal is blocked until
// guard_engine_signal (the engine takes it, and would complain of a handler
// of ours) in open_display: one sent meanwhile waits, then ends the
// program as above. Call
// it before any thread is made, so that every thread has it blocked.
void hold_end_signals(std::chrono::milliseconds grace);

// The web engine suspends its threads with a signal of its own (SIGUSR1,
// unless JSC_SIGNAL_FOR_GC names another), and its handler crashes on one it
// did not send itself. Called once the engine is up: that signal from
// anyone else is then an end signal as above (without on_end_signals or
// hold_end_signals, it ends the process as by default), and this thread no
// longer blocks it.
void guard_engine_signal();

}  // namespace kelmor::platform
