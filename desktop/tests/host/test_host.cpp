// The real start-up with a test's hooks: "ready" on standard output after
// setup, the tray relabelled to German on SIGUSR1, and --no-tray-library to
// make the tray's library impossible to load.
#include "run.h"
#include "tray.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    namespace desktop = kelmor::desktop;
    const std::vector<std::string> args(argv, argv + argc);
    desktop::RunOptionsForTesting options;
    if (std::find(args.begin(), args.end(), "--no-tray-library") != args.end())
        options.tray_libraries = {"libkelmor-no-such-indicator.so.1"};
    options.after_setup = [](desktop::Shell&) {
        g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
            auto done = desktop::tray::relabel(kelmor::settings::UiLanguage::De);
            std::printf("%s\n", done ? "relabelled" : ("relabel failed: " + done.error().message()).c_str());
            std::fflush(stdout);
            return G_SOURCE_CONTINUE;
        }, nullptr);
        std::printf("ready\n");
        std::fflush(stdout);
    };
    desktop::run(argc, argv, std::move(options));
}
