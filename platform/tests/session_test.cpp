// The end signals in a process of their own (a death test), since they change
// how the whole process answers its signals.
#include "platform/session.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kelmor::platform {
namespace {

using namespace std::chrono_literals;

// Each test sets the signals it relies on: a background job of a shell that
// does not manage jobs inherits SIGINT and SIGQUIT ignored, and a parent may
// leave signals blocked.
void signals_as_by_default() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// The end waits for the loop; a bounded number of turns.
[[noreturn]] void run_loop_then_fail() {
    for (int i = 0; i < 1000; ++i) g_main_context_iteration(nullptr, TRUE);
    std::_Exit(3);
}

TEST(EndSignals, EachThatWouldEndTheProcessRunsTheEndOnTheMainLoop) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                             SIGPWR, SIGXCPU, SIGRTMIN, SIGRTMAX}) {
        EXPECT_EXIT(
            {
                signals_as_by_default();
                on_end_signals([] { std::_Exit(0); }, 1h);
                // No web engine took its signal here: SIGUSR1 is an end signal too.
                guard_engine_signal();
                std::raise(signal);
                run_loop_then_fail();
            },
            ::testing::ExitedWithCode(0), "")
            << ::strsignal(signal);
    }
}

TEST(EndSignals, ThoseThatTellOfAFailedWriteAreIgnored) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            on_end_signals([] { std::_Exit(3); }, 1h);
            std::raise(SIGPIPE);
            std::raise(SIGXFSZ);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EndSignals, ASecondOneWithinTheGraceIsTheSameRequest) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            on_end_signals([] { std::_Exit(0); }, 1h);
            // As logind sends them at a logout.
            std::raise(SIGTERM);
            std::raise(SIGHUP);
            run_loop_then_fail();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EndSignals, AThirdOneEndsAProcessWhoseLoopNeverRuns) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            on_end_signals([] { std::_Exit(0); }, 1h);
            std::raise(SIGTERM);
            std::raise(SIGHUP);
            std::raise(SIGTERM);
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(EndSignals, ASecondOneAfterTheGraceEndsTheProcess) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            on_end_signals([] { std::_Exit(0); }, 0ms);
            std::raise(SIGTERM);
            std::raise(SIGHUP);
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

TEST(EndSignals, ASignalALibraryTookStaysItsOwn) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            std::signal(SIGUSR2, [](int) { std::_Exit(7); });
            on_end_signals([] { std::_Exit(0); }, 1h);
            std::raise(SIGUSR2);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(7), "");
}

// From the process's start (hold_end_signals), one that comes before the
// loop is there is held for it, the engine's too, and then ends the program
// there; one left blocked by the parent comes through.
TEST(EndSignals, OneBeforeTheLoopIsHeldForIt) {
    for (const bool blocked : {false, true})
        for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) {
            EXPECT_EXIT(
                {
                    signals_as_by_default();
                    sigset_t set;
                    sigemptyset(&set);
                    sigaddset(&set, signal);
                    if (blocked) ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
                    hold_end_signals(1h);
                    ::kill(::getpid(), signal);
                    on_end_signals([] { std::_Exit(0); }, 1h);
                    guard_engine_signal();
                    run_loop_then_fail();
                },
                ::testing::ExitedWithCode(0), "")
                << ::strsignal(signal) << (blocked ? ", left blocked" : "");
        }
}

std::atomic<int> engine_calls{0};

// The web engine's suspension signal: its own threads' reach its handler,
// anyone else's is an end signal rather than a crash.
TEST(EndSignals, TheEngineKeepsItsOwnSignalsAndAnyoneElsesEndsTheProgram) {
    EXPECT_EXIT(
        {
            signals_as_by_default();
            on_end_signals([] { std::_Exit(engine_calls.load() == 1 ? 0 : 4); }, 1h);
            struct sigaction engine {};
            engine.sa_sigaction = [](int, siginfo_t*, void*) { ++engine_calls; };
            sigemptyset(&engine.sa_mask);
            engine.sa_flags = SA_SIGINFO | SA_RESTART;
            ::sigaction(SIGUSR1, &engine, nullptr);
            guard_engine_signal();
            ::pthread_kill(::pthread_self(), SIGUSR1);
            if (engine_calls.load() != 1) std::_Exit(5);
            // As `kill -USR1` sends it.
            ::kill(::getpid(), SIGUSR1);
            run_loop_then_fail();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelmor::platform
