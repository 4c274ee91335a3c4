// main_thread.h — carrying work onto the thread that runs the GTK main loop.
// Guarantees: posted work runs on the main thread, in the order it was posted,
// also when posted from the main thread itself (never inline).
#pragma once

#include <functional>

namespace kelmor::platform {

// Queues the job on the default main context; callable from any thread.
void post_to_main(std::function<void()> job);

// Whether the caller runs on the thread that owns the default main context.
bool on_main_thread();

}  // namespace kelmor::platform
