// Vocabulary correction of an hour-long dictation: 10,000 words against 100
// terms (half of them fuzzy, each with two variants). Target: under 20 ms.
#include "dictation/vocabulary.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace kelmor::vocabulary {
namespace {

constexpr size_t kWords = 10000;

struct Fixture {
    std::vector<VocabTerm> terms;
    std::string transcript;
};

Fixture make_fixture() {
    std::mt19937 rng(7);
    const char* syllables[] = {"kel", "mor", "va", "tek", "zor", "lin", "dra", "qui", "sen", "tho", "bar", "ne"};
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Fixture f;
    for (size_t t = 0; t < 100; ++t) {
        std::string first = syllables[pick(12)], second = std::string(syllables[pick(12)]) + syllables[pick(12)];
        std::string term = first + second;
        term[0] = static_cast<char>(term[0] - 'a' + 'A');
        std::string typo = term;
        typo[typo.size() / 2] = 'x';
        f.terms.push_back({term, {first + " " + second, typo}, t % 2 == 0});
    }
    const char* filler[] = {"the",  "and",   "meeting", "we",    "should", "talk",  "about", "budget",
                            "next", "week",  "project", "with",  "client", "team",  "really", "think",
                            "that", "would", "be",      "great", "maybe",  "later", "today", "okay"};
    for (size_t w = 0; w < kWords; ++w) {
        if (w) f.transcript += (w % 17 == 0) ? ". " : " ";
        const size_t roll = pick(100);
        const VocabTerm& t = f.terms[pick(f.terms.size())];
        if (roll < 2) {
            f.transcript += t.variants[0];  // a misheard split
        } else if (roll < 4) {
            std::string near = t.term;  // one letter off, lower case
            near[0] = static_cast<char>(near[0] - 'A' + 'a');
            near.back() = near.back() == 'a' ? 'e' : 'a';
            f.transcript += near;
        } else if (roll < 5) {
            f.transcript += t.term;
        } else {
            f.transcript += filler[pick(24)];
        }
    }
    return f;
}

void BM_ApplyVocabulary(benchmark::State& state) {
    const Fixture f = make_fixture();
    for (auto _ : state) benchmark::DoNotOptimize(apply_vocabulary(f.transcript, f.terms));
    // Seconds per 1,000 words.
    state.counters["per_1000_words"] =
        benchmark::Counter(kWords / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor::vocabulary
