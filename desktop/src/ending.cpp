#include "ending.h"

#include "base/fsutil.h"
#include "base/report.h"
#include "base/runtime.h"
#include "platform/dialog.h"
#include "platform/json_text.h"
#include "tray.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace kelmor::desktop::ending {

namespace {

using Clock = runtime::Clock;

constexpr std::chrono::milliseconds kLoopWait{1000};

struct State {
    std::atomic<bool> begun{false};
    std::atomic<bool> asking{false};
    runtime::CancelToken answered;
    Services* services = nullptr;
    // An end signal: nobody was asked, so what is lost is said.
    std::atomic<bool> unasked{false};
    // The try to keep the recordings that wait in memory; none while none waits.
    std::shared_ptr<runtime::CancelToken> kept_waiting;
    std::atomic<bool> told_lost{false};
};

State& state() {
    static State s;
    return s;
}

// Keeping and writing may have been cut short: what the file held before
// stays, and that is said. A page that did not answer (not loaded yet, or
// busy) loses at most its last second: it keeps its texts as they change.
void finish(Clock::time_point start) {
    State& s = state();
    // Hand-overs under way get their time, the page's answer or not.
    if (s.services && !s.services->draft_keeper.wait_idle(start + kKeepBound)) {
        report(s.services->draft_keeper.last_kept()
                   ? "the open texts could not be kept in time; they are kept as they were a moment ago"
                   : "the open texts could not be kept in time");
    }
    if (s.services && s.unasked && !s.told_lost.exchange(true)) {
        if (s.kept_waiting) (void)s.kept_waiting->wait_until(start + kKeepBound);
        // Anything still held (waiting, or for the user's consent) is gone with the process.
        const size_t lost = s.services->dictation.pending_map()->size();
        if (lost == 1) report("a recording held only in memory is lost");
        else if (lost > 1) report(std::to_string(lost) + " recordings held only in memory are lost");
    }
    if (!fsutil::stop_writes(std::max(Clock::now(), start + kKeepBound) + kWriteWait))
        report("a file was still being written when the program ended");
}

// An end signal cannot ask: the recordings that wait in memory are kept if
// the keyring lets them be, without a prompt nobody would answer. On a
// thread of its own, since a keyring that does not answer may hold it past
// the end.
void keep_waiting(State& s) {
    s.unasked = true;
    if (!s.services || !s.services->dictation.has_waiting()) return;
    auto done = std::make_shared<runtime::CancelToken>();
    s.kept_waiting = done;
    std::thread([&dictation = s.services->dictation, done] {
        (void)dictation.keep_waiting(fsutil::unix_seconds());
        done->cancel();
    }).detach();
}

platform::Question question(settings::UiLanguage language, bool waits) {
    switch (language) {
        case settings::UiLanguage::De:
            return {"Kelmor beenden?",
                    waits ? "Eine Aufnahme ließ sich weder senden noch aufbewahren und wartet im Speicher. Wenn du "
                            "jetzt beendest, geht sie verloren."
                          : "Eine Aufnahme ist noch nicht gesendet und nur im Speicher. Wenn du jetzt beendest, geht "
                            "sie verloren.",
                    {"_Weiter warten", "Beenden und _verlieren"}};
        case settings::UiLanguage::Es:
            return {"¿Salir de Kelmor?",
                    waits ? "Una grabación no se pudo enviar ni guardar y espera en la memoria. Si sales ahora, se "
                            "perderá."
                          : "Una grabación aún no se ha enviado y solo está en la memoria. Si sales ahora, se perderá.",
                    {"_Seguir esperando", "Salir y _perderla"}};
        case settings::UiLanguage::En: break;
    }
    return {"Quit Kelmor?",
            waits ? "A recording could neither be sent nor kept and waits in memory. If you quit now, it is lost."
                  : "A recording is not sent yet and is held only in memory. If you quit now, it is lost.",
            {"_Keep waiting", "Quit and _lose it"}};
}

}  // namespace

void set_up(Services& services) { state().services = &services; }

void begin(platform::App& app, Cause cause) {
    State& s = state();
    if (s.begun.exchange(true)) return;
    const auto start = Clock::now();
    if (cause == Cause::signal) keep_waiting(s);
    // No page to ask: what it had was kept as it changed.
    if (!app.emit(kEvent, platform::JsonText::null())) {
        finish(start);
        tray::quit_now();
    }
    // The watch is the one that ends the process: when the texts are kept, or
    // when waiting for the page or the keeping has taken too long.
    runtime::tasks().post([&app, start] {
        State& s = state();
        (void)s.answered.wait_until(start + kAnswerWait);
        finish(start);
        app.post([] { tray::quit_now(); });
        // A main loop that does not get to it is stuck: the tray's folder is
        // then left to the next start, which removes those of ended processes.
        runtime::sleep_for(kLoopWait, runtime::CancelToken());
        std::fflush(nullptr);
        ::_exit(0);
    });
}

void quit(platform::App& app) {
    State& s = state();
    if (s.begun.load()) return;
    // A recording held for the user's consent is lost on Quit too, as is
    // one that could be neither sent nor kept: the question says which.
    if (!held()) return begin(app, Cause::quit);
    // One question at a time; a second Quit meanwhile changes nothing.
    if (s.asking.exchange(true)) return;
    const bool waits = s.services->dictation.has_waiting();
    platform::ask(question(*s.services->ui_language.lock(), waits), [&app](std::size_t answer) {
        state().asking = false;
        if (answer == 1) begin(app, Cause::quit);
    });
}

bool held() {
    const State& s = state();
    return s.services && !s.services->dictation.pending_map()->empty();
}

bool under_way() { return state().begun.load(); }

void answered() { state().answered.cancel(); }

}  // namespace kelmor::desktop::ending
