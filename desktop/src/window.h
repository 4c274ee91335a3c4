// window.h — bringing the main window up and putting it away, and the one
// diagnostic line of a side effect that failed without failing its operation.
// Guarantees: callable from any thread (the window work is posted to the main
// thread in call order); "dictation://stop" goes out before the window is
// hidden; each failed step gives its own line and the next step still runs.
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
// focus_time: the X server time of the user's action that asks for the
// window (a hot-key press); 0 takes the time of the event being handled.
void show_main(platform::App& app, uint32_t focus_time = 0);

}  // namespace kelmor::desktop
