/*
 * Checks how a run of samples is divided into parts no longer than a limit, with the cuts placed
 * at the quietest stretch near the end of each part. Fixed inputs are paired with exact cut
 * positions, worked out at 16 kHz. The same inputs then go through PartPlan, which gives one part
 * per call and must agree with plan_parts. The last test drops exact positions for odd limits and
 * rates and checks rules instead: parts touch, none is empty, none is too long.
 */
#include "audio/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace kelmor::audio {

// Must stay in the namespace of SampleRange, outside the unnamed one, because GoogleTest finds it
// by argument-dependent lookup.
void PrintTo(const SampleRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << ")"; }

namespace {

constexpr uint32_t kRate = 16000;

std::vector<float> constant(double seconds, float value = 0.25f) {
    return std::vector<float>(static_cast<size_t>(seconds * kRate), value);
}

// Gives the start of each part but the first, so a single part yields an empty list.
std::vector<size_t> cuts(const std::vector<SampleRange>& parts) {
    std::vector<size_t> v;
    for (size_t i = 1; i < parts.size(); ++i) v.push_back(parts[i].start);
    return v;
}

TEST(Split, CutPositions) {
    std::vector<float> quiet_inside = constant(100);
    std::fill_n(quiet_inside.begin() + 936000, 1600, 0.0f);  // 58.5 s, 0.1 s long
    std::vector<float> quiet_outside = constant(100);
    std::fill_n(quiet_outside.begin() + 808000, 1600, 0.0f);  // 50.5 s
    std::vector<float> nan_first = constant(61);
    // A limit of 60 s is 960000 samples, and the search begins 48000 before it, at 912000. Windows
    // are 320 samples and the cut is a window's middle, 912160. With the NaN in that window, the
    // next one wins: 912320 + 160 = 912480. Equal windows go to the earliest.
    nan_first[912000] = std::numeric_limits<float>::quiet_NaN();  // poisons the first window

    const struct {
        const char* name;
        std::vector<float> samples;
        double max_seconds;
        std::vector<size_t> want;
    } cases[] = {
        {"exactly the limit", constant(60), 60, {}},
        {"one second over", constant(61), 60, {912160}},
        {"silence, cut twice", constant(130, 0.0f), 60, {912160, 1824320}},
        {"quiet stretch in the search span", quiet_inside, 60, {936160}},
        {"quiet stretch before the search span", quiet_outside, 60, {912160}},
        {"a NaN window never wins", nan_first, 60, {912480}},
        {"infinite limit", constant(130), std::numeric_limits<double>::infinity(), {}},
        {"empty", {}, 60, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = plan_parts(c.samples, kRate, c.max_seconds);
        EXPECT_EQ(cuts(parts), c.want);
        // back() needs at least one part, which holds for empty input too: it yields the single
        // range [0, 0).
        EXPECT_EQ(parts.back().end, c.samples.size());
    }
    EXPECT_EQ(plan_parts(constant(61), kRate, 60), (std::vector<SampleRange>{{0, 912160}, {912160, 976000}}));
    EXPECT_EQ(plan_parts({}, kRate, 60), (std::vector<SampleRange>{{0, 0}}));
}

TEST(Split, PartPlanGivesTheSameCutsOneAtATime) {
    std::vector<float> quiet_at_end = constant(100);
    std::fill_n(quiet_at_end.begin() + 959680, 320, 0.0f);  // the last window before the limit
    std::vector<float> exact_rest = constant(100);
    // The cut falls at 959680 + 160 = 959840. The 960000 samples left equal the limit and stay
    // whole; one sample more forces a second cut.
    exact_rest.resize(959840 + 960000, 0.25f);  // after that cut, exactly one limit remains
    std::fill_n(exact_rest.begin() + 959680, 320, 0.0f);
    std::vector<float> rest_and_one = exact_rest;
    rest_and_one.push_back(0.25f);
    const std::vector<float>* cases[] = {&quiet_at_end, &exact_rest, &rest_and_one};
    for (const auto* samples : cases) {
        SCOPED_TRACE(samples->size());
        const auto whole = plan_parts(*samples, kRate, 60);
        PartPlan plan(*samples, kRate, 60);
        EXPECT_EQ(plan.split(), whole.size() >= 2);
        std::vector<SampleRange> one_by_one;
        while (const auto part = plan.next()) one_by_one.push_back(*part);
        EXPECT_EQ(one_by_one, whole);
        EXPECT_FALSE(plan.next());
    }
    EXPECT_EQ(cuts(plan_parts(exact_rest, kRate, 60)), std::vector<size_t>{959840});
    EXPECT_EQ(cuts(plan_parts(rest_and_one, kRate, 60)).size(), 2u);

    // A later cut is searched only when its part is asked for: samples
    // changed after the first part was given move the second cut.
    std::vector<float> changing = constant(130);
    PartPlan plan(changing, kRate, 60);
    EXPECT_EQ(plan.next(), (SampleRange{0, 912160}));
    // The second search starts at 912160 + 912000 = 1824160. This silence begins 81 windows later,
    // so it fills one window exactly and the cut is 1850080 + 160.
    std::fill_n(changing.begin() + 1850080, 320, 0.0f);
    EXPECT_EQ(plan.next(), (SampleRange{912160, 1850240}));
}

TEST(Split, ShortLimitsAndOddRates) {
    // Below 1 s the part length is 1 s, but the search span is half the
    // given limit: the first cut lies 0.25 s before 1 s.
    const auto parts = plan_parts(constant(3), kRate, 0.5);
    EXPECT_EQ(parts.front(), (SampleRange{0, 12160}));

    // clang-format off
    const struct {
        size_t n;
        uint32_t rate;
        double max_seconds;
    } cases[] = {
        {48000, kRate, 0.5}, {500000, kRate, 7.3}, {2000, 0, 10}, {100000, 44100, 1.0},
        {30000, kRate, std::numeric_limits<double>::quiet_NaN()}, {30000, kRate, -5},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " samples at " << c.rate << " Hz, limit " << c.max_seconds);
        const auto ranges = plan_parts(std::vector<float>(c.n, 0.1f), c.rate, c.max_seconds);
        // Rate 0 counts as 1, so 2000 samples with a limit of 10 come in parts of at most 10.
        const size_t rate = std::max<uint32_t>(c.rate, 1);
        const size_t limit = static_cast<size_t>(std::max(c.max_seconds, 1.0) * rate);
        size_t at = 0;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.start, at);
            EXPECT_GT(r.end, r.start);
            EXPECT_LE(r.end - r.start, std::isnan(c.max_seconds) ? rate : limit);
            at = r.end;
        }
        EXPECT_EQ(at, c.n);
        if (ranges.size() > 1) {
            // A last part may not be shorter than one second. Cutting 48000 samples every 12160
            // would leave 11520, below 16000, so the first cut's distance cannot simply be
            // repeated to the end.
            EXPECT_GE(ranges.back().end - ranges.back().start, rate);
        }
    }
}

}  // namespace
}  // namespace kelmor::audio
