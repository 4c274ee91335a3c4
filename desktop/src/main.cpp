#include "ending.h"
#include "platform/session.h"
#include "run.h"

namespace {

// Before every library's initialisation, before any thread: an end signal
// from the first steps on is held for the main loop, never a kill.
void hold_end_signals(int, char**, char**) { kelmor::platform::hold_end_signals(kelmor::desktop::ending::kBound); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_at_start)(int, char**, char**) = hold_end_signals;

}  // namespace

int main(int argc, char** argv) { kelmor::desktop::run(argc, argv); }
