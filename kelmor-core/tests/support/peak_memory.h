// support/peak_memory.h — how much memory a piece of work takes at its peak.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelmor::testing {

struct Peak {
    int64_t grown = -1;  // bytes the peak grew by; -1 when it cannot be told
    std::string said;    // what the work answered
};

// The work runs in a child process (a fork, so it sees the caller's
// objects), so that the figure is its own: nothing the caller's other
// threads do counts. It answers a text for the caller to check, such as
// the error it met. The figure is the growth of the resident set's peak;
// under AddressSanitizer that of the heap's live bytes, as its resident
// set also keeps every freed block for a while (up to 256 MB), which would
// measure what the libraries allocate and free rather than what is held.
Peak peak_of(const std::function<std::string()>& work);

// The growth alone, for work that answers nothing.
int64_t peak_growth(const std::function<void()>& work);

}  // namespace kelmor::testing
