// run.h — the process's spine: the platform configured with the program's
// services, the built-in configuration, setup, the window-event and
// second-launch handlers, and the event loop.
// Guarantees: run never returns; exit status 0 after Quit and for a second
// launch that handed over, 1 when the application cannot be built (one
// "kelmor: the app could not start: …" line) or setup fails, 101 when the
// built-in configuration cannot be made.
#pragma once

#include "net/http.h"
#include "shell.h"
#include "store/secrets.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::desktop {

// Hooks for test and benchmark hosts; the program itself runs without any.
struct RunOptionsForTesting {
    // Test hosts take arguments of their own: they are not refused.
    bool refuse_unknown_arguments = true;
    // Runs at the end of a successful setup, on the main thread.
    std::function<void(Shell&)> after_setup;
    // The page in place of the program's own.
    const platform::AssetTable* page = nullptr;
    // Honoured only where the platform library allows automation at all.
    bool automation = false;
    // The provider services and the credential store in place of the real ones.
    std::optional<providers::Endpoints> endpoints;
    secrets::SharedSecretStore secrets;
    // The update manifest's address, and the key its releases are signed with
    // and the certificates its host is trusted through where not empty, in
    // place of the built-in ones.
    struct Updates {
        std::string endpoint;
        std::string public_key;
        std::string ca_file;
    };
    std::optional<Updates> updates;
    // The X display the hot keys are grabbed on, in place of $DISPLAY.
    std::optional<std::string> hot_keys_display;
    // How often a recording that waits in memory is tried again, in place of
    // the keeper's own interval.
    std::optional<std::chrono::milliseconds> keep_waiting_every;
};

[[noreturn]] void run(int argc, char** argv, RunOptionsForTesting options = {});

// The first argument after the program path that the program does not know.
std::optional<std::string_view> unknown_argument(int argc, char** argv);

// What the arguments after the program path ask to be printed in place of a
// start: the version ("--version") or the usage ("--help", "-h"), whichever
// comes first, beside any other argument; nothing when neither is there.
enum class Printed { version, usage };
std::optional<Printed> asked_to_print(int argc, char** argv);

// Whether one of the arguments (the program path included) is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

}  // namespace kelmor::desktop
