// Vocabulary correction of an hour-long dictation: 10,000 words against 100
// terms (half of them fuzzy, each with two variants). Targets: under 20 ms,
// and 1,000,000 words at most 100 times the 10,000-word time.
#include "compare.h"
#include "dictation/vocabulary.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace kelmor::vocabulary {
namespace {

struct Fixture {
    std::vector<VocabTerm> terms;
    std::string transcript;
};

Fixture make_fixture(size_t words) {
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
    const char* filler[] = {"the",  "and",   "meeting", "we",    "should", "talk",  "about",  "budget",
                            "next", "week",  "project", "with",  "client", "team",  "really", "think",
                            "that", "would", "be",      "great", "maybe",  "later", "today",  "okay"};
    for (size_t w = 0; w < words; ++w) {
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
    const size_t words = static_cast<size_t>(state.range(0));
    const Fixture f = make_fixture(words);
    for (auto _ : state) benchmark::DoNotOptimize(apply_vocabulary(f.transcript, f.terms));
    // Seconds per 1,000 words.
    state.counters["per_1000_words"] = benchmark::Counter(
        words / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyVocabulary)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(5);

// An anchor that takes exactly 20 ms, so the 10,000-word time reads as a
// ratio to its target.
void BM_Vocabulary20ms(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(0.020);
}
BENCHMARK(BM_Vocabulary20ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Linear growth: 100 times the words in at most 100 times the time.
const bool kLinear = bench::compare("BM_ApplyVocabulary/1000000/repeats:5", "BM_ApplyVocabulary/10000/repeats:5",
                                    100.0);
const bool kUnder20ms = bench::compare("BM_ApplyVocabulary/10000/repeats:5",
                                       "BM_Vocabulary20ms/iterations:1/repeats:5/manual_time", 1.0);

}  // namespace
}  // namespace kelmor::vocabulary
