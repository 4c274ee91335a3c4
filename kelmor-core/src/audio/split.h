// audio/split.h — where a recording longer than a provider accepts is cut.
// Guarantees: the ranges cover the input in order without gaps or overlaps,
// each at most the part length; cuts fall in the quietest 20 ms shortly
// before each limit and never within the last second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelmor::audio {

// Half-open range of sample indices [start, end).
struct SampleRange {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const SampleRange&) const = default;
};

// At least one range; an empty input gives [0, 0). An infinite limit never cuts.
std::vector<SampleRange> plan_parts(std::span<const float> samples, uint32_t rate, double max_seconds);

// The same cuts for 16-bit little-endian PCM as for its samples read the
// way decode_wav reads them (v ÷ 32767); ranges count samples, not bytes.
std::vector<SampleRange> plan_parts_pcm16(std::span<const uint8_t> pcm, uint32_t rate, double max_seconds);

// The ranges of plan_parts (or plan_parts_pcm16) one at a time, each cut
// found only when its part is asked for: the first part of a long
// recording can go out before the later cuts are searched.
class PartPlan {
public:
    PartPlan(std::span<const float> samples, uint32_t rate, double max_seconds);
    static PartPlan of_pcm16(std::span<const uint8_t> pcm, uint32_t rate, double max_seconds);

    // Whether there are two or more parts; known before any is asked for.
    bool split() const { return n_ > limit_; }
    // The next range, or nothing after the last.
    std::optional<SampleRange> next();

private:
    PartPlan(size_t n, uint32_t rate, double max_seconds);
    float energy(size_t first, size_t count) const;

    std::span<const float> samples_;
    std::span<const uint8_t> pcm_;
    size_t n_ = 0;
    size_t r_ = 1;
    size_t limit_ = 0;
    size_t span_ = 0;
    size_t window_ = 1;
    size_t start_ = 0;
    bool done_ = false;
};

}  // namespace kelmor::audio
