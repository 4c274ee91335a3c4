// app.h — the application: one GTK process with one WebKit window whose page is
// served from the embedded assets and talks to the program through the bridge.
// Guarantees: one running instance per user session (a second launch hands its
// arguments and working folder over and ends with status 0; without a session
// bus every launch runs alone); setup runs on the main thread after the window
// exists, hidden, and before any page command; the page may only call from the
// application's own origin, never navigates elsewhere, loads no frames and
// opens no windows; its permission requests are refused; a page whose process
// keeps ending is reloaded a few times, then left, and none once the
// application ends.
// Not here: what the application does (its setup, commands and events).
#pragma once

#include "platform/assets.h"
#include "platform/bridge.h"
#include "platform/json_text.h"
#include "platform/updater.h"
#include "platform/window.h"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::platform {

class PlatformError {
public:
    explicit PlatformError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

struct PageConfig {
    std::string scheme;           // the page is served from <scheme>://localhost/
    std::string message_handler;  // window.webkit.messageHandlers.<name>.postMessage({cmd, args})
    std::string emit_function;    // window.<name>(event, payload) receives events
    const AssetTable* assets = nullptr;
    AssetPolicy policy;
    bool console_to_stdout = false;  // the page's console and CSP reports on standard output
};

struct AppConfig {
    std::string id;    // reverse-domain application identifier (the D-Bus name)
    std::string name;  // shown to automation clients as the browser's name
    std::string version;
    WindowConfig window;  // the one window, created at start
    PageConfig page;
    PagePermissions permissions;
    Runners runners;
    // The arguments of a start at login (the page's autostart operations).
    std::vector<std::string> autostart_args;
    // The updater the page drives; without it its operations are not there.
    std::optional<UpdaterConfig> updater;
    // WebDriver may drive the window; honoured only by kelmor_platform_testing,
    // the library test applications link, ignored otherwise.
    bool automation = false;
};

class App;

enum class CloseAction { close, keep };

struct AppHooks {
    // Runs once in the running instance, on the main thread, after the window
    // exists; its error stops the process with status 1.
    std::function<tl::expected<void, std::string>(App&)> setup;
    // A request to close a window (the desktop's close button, Alt+F4). Without
    // a hook the window closes.
    std::function<CloseAction(App&, Window&)> close_requested;
    // A later launch in the same session: its arguments (program path first)
    // and its working folder. Runs on the main thread.
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> second_instance;
    // An http(s) link the user followed in the page. Without a hook it goes to
    // the desktop's default handler.
    std::function<void(const std::string& uri)> open_external;
    // One diagnostic line (no line break). Without a hook it goes to standard
    // error as it is.
    std::function<void(std::string_view line)> report;
    // The rejection an updater operation answers the page with; runs on the
    // worker of the operation. Without a hook, the failure's text.
    std::function<JsonText(const UpdateError&)> update_failed;
    // The application's own Quit: its exported "quit" action, which the
    // desktop's Quit activates (GNOME's dash and overview menu), and Ctrl+Q
    // in the window. Without a hook there is neither. Main thread.
    std::function<void(App&)> quit_requested;
    // The session manager asks whether the session may end (a logout): why
    // it should wait, which the desktop's logout dialog shows, or nothing.
    // While there is a reason the logout is held, and the hook is asked
    // again every half second until it gives none. Main thread.
    std::function<std::optional<std::string>(App&)> session_query;
    // The session ends (a logout went ahead). The main loop keeps running
    // for the hook's ending, which ends the process; without a hook App::run
    // returns. Main thread.
    std::function<void(App&)> session_ends;
};

class App {
public:
    App(AppConfig config, AppHooks hooks);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the main loop and answers the process's exit status: the second
    // launch's status from the running instance, or the one given to quit.
    int run(int argc, char** argv);

    // The command table; change it on the main thread (setup is the place).
    CommandTable& commands();

    // The window with that label, or null; main thread only.
    Window* window(std::string_view label);

    // Sends an event to the page of every window; callable from any thread.
    // Fails when the application is not running.
    tl::expected<void, PlatformError> emit(std::string_view event, const JsonText& payload);

    // Runs the job on the main thread, after what was posted before it.
    void post(std::function<void()> job);

    // From now on the desktop's light or dark preference reaches the page
    // (color_scheme.h); without a session bus nothing happens. Main thread.
    void follow_color_scheme();

    // Ends the main loop with the status; callable from any thread.
    void quit(int status);
    // The application is ending: from now on a page whose process ends is
    // not loaded again, and the window stays empty. Any thread.
    void stop_page_reloads();

    // This process's own launch arguments, program path first.
    const std::vector<std::string>& args() const;
    const AppConfig& config() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::platform
