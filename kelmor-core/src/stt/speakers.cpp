/*
 * Turns raw speaker segments into numbered turns and then into the final text. format_speakers
 * drops blank segments and passes the rest to number_speakers, which sorts them by start time,
 * adds up the speaking time of each voice, gives turns of barely heard voices to the nearest
 * remaining voice and hands out numbers. The numbered turns come back as views into the segments,
 * so the segments must outlive them. Times are never rejected; the helpers give NaN and negative
 * spans a defined meaning instead.
 */
#include "stt/speakers.h"

#include "base/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kelmor::speakers {

namespace {

// IEEE 754 totalOrder as a signed integer key: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
int64_t total_order_key(double x) {
    auto bits = std::bit_cast<int64_t>(x);
    // For a negative number the shifts give a mask of 63 ones, which flips all but the sign bit,
    // so larger magnitudes sort lower; for a positive one the mask is 0. Example: −0 becomes −1,
    // just below +0 at 0.
    bits ^= static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
    return bits;
}

// The larger of two values, a NaN giving way to the other.
double max_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// The gap between two turns' intervals; 0 when they overlap or touch.
double gap(const SpeakerSegment& s, const SpeakerSegment& a) {
    // At most one difference is positive for well-formed turns: 0–2 s against 5–6 s gives max(3,
    // −6) = 3.
    const double g = max_ignoring_nan(a.start - s.end, s.start - a.end);
    return std::isnan(g) || g < 0 ? 0 : g;
}

// A small list in first-appearance order; lookups are linear scans.
template <typename V>
struct BySpeaker {
    std::vector<std::pair<std::string_view, V>> entries;

    V* find(std::string_view speaker) {
        for (auto& [s, v] : entries)
            if (s == speaker) return &v;
        return nullptr;
    }
    // initial is used only for a speaker not yet listed. The reference lasts until the next
    // insertion, and the entry views the speaker's name rather than owning it.
    V& at(std::string_view speaker, V initial) {
        if (V* v = find(speaker)) return *v;
        return entries.emplace_back(speaker, initial).second;
    }
};

}  // namespace

std::vector<NumberedTurn> number_speakers(const std::vector<SpeakerSegment>& turns) {
    std::vector<const SpeakerSegment*> ordered;
    ordered.reserve(turns.size());
    for (const auto& t : turns) ordered.push_back(&t);
    // Comparing raw doubles with < would break the ordering std::stable_sort requires as soon as
    // one start is NaN.
    std::stable_sort(ordered.begin(), ordered.end(), [](const SpeakerSegment* a, const SpeakerSegment* b) {
        return total_order_key(a->start) < total_order_key(b->start);
    });

    BySpeaker<double> seconds;
    for (const SpeakerSegment* t : ordered) {
        const double d = t->end - t->start;
        // A turn without a usable length adds 0 but still enters its speaker, so the later
        // retained.find calls never return null.
        seconds.at(t->speaker, 0.0) += std::isnan(d) || d < 0 ? 0.0 : d;
    }
    double total = 0;
    for (const auto& [speaker, s] : seconds.entries) total += s;

    BySpeaker<bool> retained;
    // With 100 s in total, a voice of 2 s stays and one of 1.9 s is folded. A total of 0 or
    // infinity retains nobody here, and the next step then retains everyone.
    for (const auto& [speaker, s] : seconds.entries) retained.at(speaker, total > 0 && s / total >= 0.02);
    if (std::none_of(retained.entries.begin(), retained.entries.end(), [](const auto& e) { return e.second; }))
        for (auto& e : retained.entries) e.second = true;

    std::vector<const SpeakerSegment*> anchors;
    for (const SpeakerSegment* t : ordered)
        if (*retained.find(t->speaker)) anchors.push_back(t);

    BySpeaker<size_t> numbers;
    std::vector<NumberedTurn> out;
    out.reserve(ordered.size());
    for (const SpeakerSegment* t : ordered) {
        std::string_view speaker = t->speaker;
        if (!*retained.find(speaker)) {
            // Nearest anchor; the earlier one wins a tie. There is one, since
            // some speaker is always retained.
            const SpeakerSegment* nearest = anchors.front();
            double best = gap(*t, *nearest);
            for (const SpeakerSegment* a : anchors) {
                const double g = gap(*t, *a);
                if (g < best) best = g, nearest = a;
            }
            speaker = nearest->speaker;
        }
        // The size is read before the insertion, so new speakers get 1, 2, 3 without gaps. A
        // folded turn counts as its anchor's voice and can be the one that gives that voice its
        // number.
        out.push_back({numbers.at(speaker, numbers.entries.size() + 1), t->text});
    }
    return out;
}

std::string format_speakers(const std::vector<SpeakerSegment>& segments, std::string_view label) {
    std::vector<SpeakerSegment> kept;
    // Blank turns go before numbering, so they take no number and add no speaking time.
    for (const auto& s : segments)
        if (!text::trim(s.text).empty()) kept.push_back(s);
    if (kept.empty()) return {};

    struct Paragraph {
        size_t number;
        std::string text;
    };
    std::vector<Paragraph> paragraphs;
    for (const auto& [number, turn_text] : number_speakers(kept)) {
        const std::string_view trimmed = text::trim(turn_text);
        if (!paragraphs.empty() && paragraphs.back().number == number) {
            paragraphs.back().text.append(" ").append(trimmed);
        } else {
            paragraphs.push_back({number, std::string(trimmed)});
        }
    }

    size_t speakers = 0;
    // Numbers have no gaps, so the highest one is also the count of speakers.
    for (const auto& p : paragraphs) speakers = std::max(speakers, p.number);
    std::string out;
    for (const auto& p : paragraphs) {
        if (!out.empty()) out.append(speakers >= 2 ? "\n\n" : " ");
        if (speakers >= 2) out.append(label).append(" ").append(std::to_string(p.number)).append(": ");
        out.append(p.text);
    }
    return out;
}

}  // namespace kelmor::speakers
