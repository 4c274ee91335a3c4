// x_windows.h — the application's windows on a test display, found from outside.
// Xlib stays in x_windows.cpp: its macros clash with GoogleTest.
#pragma once

#include <string>
#include <vector>

namespace kelmor::desktop::testing {

// Top-level windows with this title that are mapped and viewable, larger than
// a tray icon (the indicator's fallback icon window shares the title).
std::vector<unsigned long> viewable_windows(const std::string& display, const std::string& title);

}  // namespace kelmor::desktop::testing
