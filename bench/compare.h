// compare.h — ratios of a benchmark to its anchor, and figures held to a
// goal, printed after the run. A benchmark file names each once, at
// namespace scope:
//   static const bool k = kelmor::bench::compare("mine/1", "anchor/1", 2.0);
//   static const bool g = kelmor::bench::goal("mine/1", "worst ms", 50.0);
// and the summary prints mine's time ÷ anchor's time, or the counter's
// median over the repetitions, beside the goal.
#pragma once

#include <string>

namespace kelmor::bench {

// target: the largest acceptable ratio of the two real times.
bool compare(std::string benchmark, std::string anchor, double target);

// target: the largest acceptable value of the benchmark's counter.
bool goal(std::string benchmark, std::string counter, double target);

// target: the largest acceptable ratio of one benchmark's counter to the
// same counter of another.
bool goal(std::string benchmark, std::string other, std::string counter, double target);

}  // namespace kelmor::bench
