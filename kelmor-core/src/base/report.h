// base/report.h — the program's diagnostics: one line on standard error per event.
// Guarantees: each line begins "kelmor: " and reaches the stream in one write,
// so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace kelmor {

// Writes "kelmor: " + line + "\n" to standard error with a single write.
void report(std::string_view line);

}  // namespace kelmor
