#include "window.h"

#include "platform/json_text.h"
#include "platform/main_thread.h"
#include "tray.h"

#include <functional>
#include <optional>
#include <utility>

namespace kelmor::desktop {

namespace {

using platform::PlatformError;
using Step = tl::expected<void, PlatformError>;

// A start that waits for the tray to know its host: whether it shows the
// window. Main thread only.
std::optional<bool> waiting_start;

// Runs the window work on the main thread: at once when already there, so
// that setup's decision is made before the page starts loading.
void on_main(platform::App& app, std::function<void()> job) {
    if (platform::on_main_thread()) job();
    else app.post(std::move(job));
}

// A window step; the platform's GTK calls themselves cannot fail, but a
// window that went away between the lookup and the step can.
Step step(platform::App& app, void (platform::Window::*op)()) {
    platform::Window* w = app.window(kMainWindow);
    if (!w) return tl::unexpected(PlatformError("the window is gone"));
    (w->*op)();
    return {};
}

}  // namespace

void ask_to_stop_recording(platform::App& app) {
    report_failure("ask to stop recording", app.emit("dictation://stop", platform::JsonText::null()));
}

void hide_main(platform::App& app) {
    ask_to_stop_recording(app);
    on_main(app, [&app] {
        if (!app.window(kMainWindow)) return;
        report_failure("hide window", step(app, &platform::Window::hide));
    });
}

void minimize_main(platform::App& app) {
    on_main(app, [&app] {
        platform::Window* w = app.window(kMainWindow);
        if (!w) return;
        w->set_skip_taskbar(tray::host_shown());
        // Minimized before it is mapped, so a hidden window is never seen
        // in front first (where the window manager honours that, window.h).
        report_failure("minimize window", step(app, &platform::Window::minimize));
        if (!w->visible()) report_failure("show window", step(app, &platform::Window::show));
    });
}

void put_away_main(platform::App& app) {
    on_main(app, [&app] {
        if (tray::host_shown()) return hide_main(app);
        ask_to_stop_recording(app);
        minimize_main(app);
    });
}

void start_main(platform::App& app, bool shown) {
    if (!tray::host_known()) {
        waiting_start = shown;
        return;
    }
    if (shown) show_main(app);
    else if (tray::host_shown()) hide_main(app);
    else minimize_main(app);
}

void follow_tray_host(platform::App& app, bool shown) {
    on_main(app, [&app, shown] {
        if (platform::Window* w = app.window(kMainWindow)) {
            w->set_skip_taskbar(shown);
            if (const auto start = std::exchange(waiting_start, std::nullopt)) start_main(app, *start);
            else if (!shown && !w->visible()) minimize_main(app);
        }
        report_failure("tell the page of the tray",
                       app.emit("tray://host", platform::JsonText::of(nlohmann::json(shown))));
    });
}

void show_main(platform::App& app, uint32_t focus_time) {
    on_main(app, [&app, focus_time] {
        waiting_start.reset();
        if (!app.window(kMainWindow)) return;
        report_failure("unminimize window", step(app, &platform::Window::unminimize));
        report_failure("show window", step(app, &platform::Window::show));
        platform::Window* w = app.window(kMainWindow);
        if (!w) return report_failure("focus window", Step(tl::unexpected(PlatformError("the window is gone"))));
        if (focus_time != 0) w->focus(focus_time);
        else w->focus();
    });
}

}  // namespace kelmor::desktop
