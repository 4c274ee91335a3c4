// compare.h — ratios of a benchmark to its anchor, printed after the run.
// A benchmark file names each pair once, at namespace scope:
//   static const bool k = kelmor::bench::compare("mine/1", "anchor/1", 2.0);
// and the summary prints mine's time ÷ anchor's time beside the target.
#pragma once

#include <string>

namespace kelmor::bench {

// target: the largest acceptable ratio of the two real times.
bool compare(std::string benchmark, std::string anchor, double target);

}  // namespace kelmor::bench
