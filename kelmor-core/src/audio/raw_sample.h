// audio/raw_sample.h — one sample of a device's or a decoder's raw buffer,
// read without alignment or aliasing assumptions.
#pragma once

#include <cstdint>
#include <cstring>

namespace kelmor::audio {

template <typename T>
T load_raw(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace kelmor::audio
