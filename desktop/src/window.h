// window.h — bringing the main window up and putting it away, and the one
// diagnostic line of a side effect that failed without failing its operation.
// Guarantees: callable from any thread (the window work is posted to the main
// thread in call order); "dictation://stop" goes out before the window is
// put away; each failed step gives its own line and the next step still
// runs; the window is hidden only while a tray shows the icon that brings it
// back, and is minimized otherwise, in the taskbar and the window list.
#pragma once

#include "base/report.h"
#include "platform/app.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::desktop {

inline constexpr std::string_view kMainWindow = "main";

// "kelmor: could not {what}: {error}" when the result is an error; then the
// result is dropped.
template <typename R>
void report_failure(std::string_view what, const R& result) {
    if (!result) kelmor::report("could not " + std::string(what) + ": " + std::string(result.error().message()));
}

// Sends "dictation://stop" to the page, which stops a running recording.
void ask_to_stop_recording(platform::App& app);
void hide_main(platform::App& app);
// Shows the window minimized (from hidden too), without taking the focus.
void minimize_main(platform::App& app);
// The close button's and the close request's way: hidden where a tray shows
// the icon, minimized where none does.
void put_away_main(platform::App& app);
// The window as a start leaves it: shown, or else hidden where a tray shows
// the icon and minimized where none does. Until the tray knows whether a
// host shows it, the window stays unmapped and the first answer decides
// (follow_tray_host), unless the window is shown meanwhile. Main thread.
void start_main(platform::App& app, bool shown);
// A tray came to show the icon, or none shows it any more (or that became
// known): the window stays out of taskbars only while one does, a start
// that waited for it is made, a hidden window comes back minimized when
// none does, and the page hears of it ("tray://host", true or false).
void follow_tray_host(platform::App& app, bool shown);
// focus_time: the X server time of the user's action that asks for the
// window (a hot-key press); 0 takes the time of the event being handled. A
// start still waiting for the tray is then made no more.
void show_main(platform::App& app, uint32_t focus_time = 0);

}  // namespace kelmor::desktop
