// kept_buffers.h — glibc maps a large buffer afresh for each use and hands it
// back to the system when it is freed, so that every run would pay for
// faulting it in again (dearly on a virtual machine) and the 4 MiB runs would
// measure that rather than the work: a 4 MiB run's buffers are over any
// threshold its 1 MiB run's stay under. While one of these lives every buffer
// comes from the heap and the heap is not trimmed; glibc's default settings
// come back after.
#pragma once

#include <malloc.h>

#include <cstdlib>

namespace kelmor::bench {

struct KeptBuffers {
    KeptBuffers() { set(0, 1 << 30); }
    ~KeptBuffers() { set(65536, 128 << 10); }

    // mallopt refuses some values without a word: a refusal would quietly
    // measure the faults again.
    static void set(int mapped_buffers, int trim_threshold) {
        if (!mallopt(M_MMAP_MAX, mapped_buffers) || !mallopt(M_TRIM_THRESHOLD, trim_threshold)) std::abort();
    }
};

}  // namespace kelmor::bench
