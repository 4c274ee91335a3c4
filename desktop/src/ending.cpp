#include "ending.h"

#include "base/fsutil.h"
#include "base/report.h"
#include "base/runtime.h"
#include "platform/dialog.h"
#include "platform/json_text.h"
#include "tray.h"
#include "window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelmor::desktop::ending {

namespace {

using Clock = runtime::Clock;

constexpr std::chrono::milliseconds kLoopWait{1000};

// The ending's try to keep what is in memory, on a thread of its own.
struct Keeping {
    runtime::CancelToken done;
    std::mutex mutex;
    std::optional<dictation::Dictation::KeptAtEnd> result;  // guarded by mutex
};

struct State {
    std::atomic<bool> begun{false};
    std::atomic<bool> asking{false};
    runtime::CancelToken answered;
    Services* services = nullptr;
    // An end signal: nobody was asked, so what is lost is said.
    std::atomic<bool> unasked{false};
    // The try to keep the recordings in memory; made before the first finish.
    std::shared_ptr<Keeping> keeping;
    std::atomic<bool> told_lost{false};
};

State& state() {
    static State s;
    return s;
}

// What is still in memory once the keeping had its time goes with the
// process: after an end signal all of it, after Quit what was to be kept
// (the user agreed to lose the rest).
void say_lost(State& s, Clock::time_point start) {
    (void)s.keeping->done.wait_until(start + kKeepBound);
    std::optional<dictation::Dictation::KeptAtEnd> kept;
    {
        std::lock_guard lock(s.keeping->mutex);
        kept = s.keeping->result;
    }
    const auto in = s.services->dictation.in_memory();
    const size_t lost = s.unasked ? in.total() : in.sending + (kept ? kept->failed : 0);
    if (lost == 0) return;
    std::string line = lost == 1 ? "a recording held only in memory is lost"
                                 : std::to_string(lost) + " recordings held only in memory are lost";
    if (kept && kept->why) line += ": " + kept->why->diagnostic();
    report(line);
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
    if (s.services && s.keeping && !s.told_lost.exchange(true)) say_lost(s, start);
    if (!fsutil::stop_writes(std::max(Clock::now(), start + kKeepBound) + kWriteWait))
        report("a file was still being written when the program ended");
}

// A recording being transcribed is kept, its send giving nothing; after an
// end signal, which cannot ask, so are those that wait. If the keyring lets
// them be: without a prompt nobody would answer. On a thread of its own,
// since a keyring that does not answer may hold it past the end.
void keep_in_memory(State& s, Cause cause) {
    s.unasked = cause == Cause::signal;
    if (!s.services) return;
    auto keeping = std::make_shared<Keeping>();
    s.keeping = keeping;
    std::thread([&dictation = s.services->dictation, keeping, waiting_too = s.unasked.load()] {
        auto kept = dictation.keep_at_end(fsutil::unix_seconds(), waiting_too);
        {
            std::lock_guard lock(keeping->mutex);
            keeping->result = std::move(kept);
        }
        keeping->done.cancel();
    }).detach();
}

struct Texts {
    const char* title;
    const char* waits;
    const char* consent;
    const char* transcribed;
    const char* keep_waiting;
    const char* lose;
    const char* quit;
};

Texts texts(settings::UiLanguage language) {
    switch (language) {
        case settings::UiLanguage::De:
            return {"Kelmor beenden?",
                    "Eine Aufnahme ließ sich weder senden noch aufbewahren und wartet im Speicher. Wenn du jetzt "
                    "beendest, geht sie verloren.",
                    "Eine Aufnahme wartet auf deine Zustimmung: Gesendet wird sie erst, wenn du im Fenster von Kelmor "
                    "die Frage zum Senden von Aufnahmen beantwortest. Wenn du jetzt beendest, geht sie verloren.",
                    "Eine Aufnahme wird gerade in Text umgewandelt. Wenn du jetzt beendest, wird sie ungesendet "
                    "aufbewahrt und wartet im Verlauf unter „Nicht gesendet“.",
                    "_Weiter warten",
                    "Beenden und _verlieren",
                    "_Beenden"};
        case settings::UiLanguage::Es:
            return {"¿Salir de Kelmor?",
                    "Una grabación no se pudo enviar ni guardar y espera en la memoria. Si sales ahora, se perderá.",
                    "Una grabación espera tu consentimiento: solo se envía cuando respondas en la ventana de Kelmor a "
                    "la pregunta sobre el envío de grabaciones. Si sales ahora, se perderá.",
                    "Se está transcribiendo una grabación. Si sales ahora, se guarda sin enviar y espera en el "
                    "historial, en «Sin enviar».",
                    "_Seguir esperando",
                    "Salir y _perderla",
                    "Sa_lir"};
        case settings::UiLanguage::En: break;
    }
    return {"Quit Kelmor?",
            "A recording could neither be sent nor kept and waits in memory. If you quit now, it is lost.",
            "A recording waits for your consent: it is sent only once you answer the question about sending "
            "recordings in Kelmor's window. If you quit now, it is lost.",
            "A recording is being transcribed. If you quit now, it is kept unsent and waits in History, under “Not "
            "sent”.",
            "_Keep waiting",
            "Quit and _lose it",
            "_Quit"};
}

}  // namespace

// One that would be lost is said first.
platform::Question question(settings::UiLanguage language, const dictation::Dictation::InMemory& in) {
    const Texts t = texts(language);
    if (in.waiting > 0) return {t.title, t.waits, {t.keep_waiting, t.lose}};
    if (in.held > 0) return {t.title, t.consent, {t.keep_waiting, t.lose}};
    return {t.title, t.transcribed, {t.keep_waiting, t.quit}};
}

void set_up(Services& services) { state().services = &services; }

void begin(platform::App& app, Cause cause) {
    State& s = state();
    if (s.begun.exchange(true)) return;
    const auto start = Clock::now();
    keep_in_memory(s, cause);
    // A page process that ends now (a logout ends every process) ends with the program.
    app.stop_page_reloads();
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
    if (!quit_asks()) return begin(app, Cause::quit);
    // One question at a time; a second Quit meanwhile changes nothing.
    if (s.asking.exchange(true)) return;
    const platform::Question asked = question(*s.services->ui_language.lock(), s.services->dictation.in_memory());
    // On the window, where the consent is asked and the send is seen, and
    // where the question is found.
    show_main(app);
    platform::ask(asked, app.window(kMainWindow), [&app](std::size_t answer) {
        state().asking = false;
        if (answer == 1) begin(app, Cause::quit);
    });
}

bool quit_asks() {
    const State& s = state();
    return s.services && s.services->dictation.in_memory().total() > 0;
}

bool under_way() { return state().begun.load(); }

void answered() { state().answered.cancel(); }

}  // namespace kelmor::desktop::ending
