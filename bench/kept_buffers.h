// kept_buffers.h — glibc hands buffers of a few MiB back to the system after
// each use, so that every run would pay for faulting them in afresh (dearly
// on a virtual machine) and the 4 MiB runs would measure that rather than
// the work. While one of these lives the allocator keeps them; glibc's
// default thresholds come back after.
#pragma once

#include <malloc.h>

namespace kelmor::bench {

struct KeptBuffers {
    KeptBuffers() {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
    }
    ~KeptBuffers() {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
    }
};

}  // namespace kelmor::bench
