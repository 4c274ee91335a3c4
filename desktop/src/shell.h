// shell.h — the application handle the shell's handlers and the commands
// receive: the platform application and the shared state built by setup.
// Guarantees: state and services are set once, by setup, before any page
// command can arrive, and live until the process ends.
#pragma once

#include "platform/app.h"
#include "services.h"
#include "state.h"

#include <memory>

namespace kelmor::desktop {

struct Shell {
    platform::App* app = nullptr;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Services> services;
};

}  // namespace kelmor::desktop
