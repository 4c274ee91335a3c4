// bench_page.h — what both benchmark hosts add to their page: a script that
// tells the host when the page's scripts run, through a message handler of
// its own, and the line the host prints then.
#pragma once

#include <time.h>

#include <cstdio>

namespace kelmor::bench {

inline constexpr const char* kBenchHandler = "kelmorBench";
inline constexpr const char* kBenchScript =
    "window.webkit.messageHandlers.kelmorBench.postMessage(String(performance.now()));";

// "first-script <CLOCK_MONOTONIC nanoseconds>" on standard output.
inline void say_first_script() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("first-script %lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    std::fflush(stdout);
}

}  // namespace kelmor::bench
