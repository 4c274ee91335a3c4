#include "ending.h"

#include "base/runtime.h"
#include "platform/json_text.h"
#include "tray.h"

#include <atomic>

namespace kelmor::desktop::ending {

namespace {

struct State {
    std::atomic<bool> begun{false};
    runtime::CancelToken answered;
    runtime::CancelToken kept;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void begin(platform::App& app) {
    State& s = state();
    if (s.begun.exchange(true)) return;
    // No page to ask: nothing is open that could be kept.
    if (!app.emit(kEvent, platform::JsonText::null())) tray::quit_now();
    // The watch is the one that ends the process: when the texts are kept, or
    // when waiting for the page or the keeping has taken too long.
    runtime::tasks().post([&app] {
        State& s = state();
        if (s.answered.wait_for(kAnswerWait)) s.kept.wait_for(kKeepWait);
        app.post([] { tray::quit_now(); });
    });
}

bool under_way() { return state().begun.load(); }

void answered() { state().answered.cancel(); }

void kept() { state().kept.cancel(); }

}  // namespace kelmor::desktop::ending
