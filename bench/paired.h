// paired.h — a benchmark that times ours and an anchor back to back in each
// iteration, in turns of which goes first, so that both see the same load
// however it changes during the run. The time is ours; "<anchor> ms" is the
// anchor's mean time and "÷ <anchor>" ours' total time over the anchor's,
// the counter a goal (compare.h) holds.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace kelmor::bench {

template <typename Ours, typename Anchor>
void paired(benchmark::State& state, const std::string& anchor_name, Ours ours, Anchor anchor) {
    using Clock = std::chrono::steady_clock;
    double mine = 0, theirs = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double took[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_ours = (turn == 0) == ours_first;
            const auto start = Clock::now();
            if (is_ours) ours();
            else anchor();
            took[is_ours ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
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
