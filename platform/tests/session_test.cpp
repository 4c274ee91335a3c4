// The end signals in a process of their own (a death test), since they change
// how the whole process answers SIGTERM.
#include "platform/session.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kelmor::platform {
namespace {

TEST(EndSignals, TheFirstRunsTheEndOnTheMainLoop) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                on_end_signals([] { std::_Exit(0); });
                std::raise(signal);
                // The end waits for the loop; a bounded number of turns.
                for (int i = 0; i < 1000; ++i) g_main_context_iteration(nullptr, TRUE);
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "")
            << signal;
    }
}

TEST(EndSignals, ASecondOneEndsAProcessWhoseLoopNeverRuns) {
    EXPECT_EXIT(
        {
            on_end_signals([] { std::_Exit(0); });
            std::raise(SIGTERM);
            std::raise(SIGTERM);
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace kelmor::platform
