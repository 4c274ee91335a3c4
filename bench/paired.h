// paired.h — a benchmark that times ours and an anchor back to back in each
// iteration, in turns of which goes first, so that both see the same load
// however it changes during the run. The time is ours; "<anchor> ms" is the
// anchor's mean time and "÷ <anchor>" ours' total time over the anchor's,
// the counter a goal (compare.h) holds. Both are timed by the calling
// thread's CPU time: each side's work runs on that thread, and on a core
// that other programs share the waits for it would otherwise fall on
// whichever side they hit.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

namespace kelmor::bench {

// The calling thread's CPU time in seconds.
inline double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename Ours, typename Anchor>
void paired(benchmark::State& state, const std::string& anchor_name, Ours ours, Anchor anchor) {
    double mine = 0, theirs = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double took[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_ours = (turn == 0) == ours_first;
            const double start = thread_seconds();
            if (is_ours) ours();
            else anchor();
            took[is_ours ? 0 : 1] = thread_seconds() - start;
        }
        ours_first = !ours_first;
        state.SetIterationTime(took[0]);
        mine += took[0];
        theirs += took[1];
    }
    state.counters[anchor_name + " ms"] = theirs / static_cast<double>(state.iterations()) * 1000;
    state.counters["÷ " + anchor_name] = mine / theirs;
}

}  // namespace kelmor::bench
