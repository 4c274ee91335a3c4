// A text without a single space cut into parts at each provider's limit and
// at the smallest limit the fuzz target picks (nothing passes). Target: 4 MiB
// costs at most 4.5 times 1 MiB; a scan of the rest of the word per chunk
// makes it 16. The two sizes are cut in turns within each iteration
// (paired.h), so a changing load does not tilt the ratio.
#include "compare.h"
#include "kept_buffers.h"
#include "paired.h"
#include "readaloud/reader.h"
#include "readaloud/speech_parts.h"

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>

namespace kelmor::speech_parts {
namespace {

using tts::TtsProviderId;

struct Limit {
    const char* name;
    tts::PartLimit limit;
};

const Limit kLimits[] = {
    {"openai", reader::part_limit(TtsProviderId::OpenAi)},
    {"gemini", reader::part_limit(TtsProviderId::Gemini)},
    {"elevenlabs", reader::part_limit(TtsProviderId::ElevenLabs)},
    {"google", reader::part_limit(TtsProviderId::Google)},
    {"mistral", reader::part_limit(TtsProviderId::Mistral)},
    {"fuzz_smallest", {0, 0}},
};

void BM_split_one_word(benchmark::State& state) {
    const Limit& limit = kLimits[state.range(0)];
    const std::string small(size_t{1} << 20, 'x');
    const std::string large(size_t{4} << 20, 'x');
    const FitTest fits = [&limit](std::string_view part) { return limit.limit.fits(part); };
    const bench::KeptBuffers kept;
    // Once before the timing, so that no timed cut pays for faulting in the
    // memory the cuts need: at the smallest limit a 4 MiB cut is one
    // iteration a repetition, and every one of them would.
    benchmark::DoNotOptimize(split_to_fit(large, fits));
    bench::paired(
        state, "1 MiB", [&] { benchmark::DoNotOptimize(split_to_fit(large, fits)); },
        [&] { benchmark::DoNotOptimize(split_to_fit(small, fits)); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large.size()));
    state.SetLabel(limit.name);
}

constexpr int kLimitCount = static_cast<int>(std::size(kLimits));

// A 4 MiB cut takes most of a second: a few pairs a repetition, so that one
// burst of load does not decide a repetition's ratio.
BENCHMARK(BM_split_one_word)
    ->DenseRange(0, kLimitCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

bool register_goals() {
    for (int limit = 0; limit < kLimitCount; ++limit)
        bench::goal("BM_split_one_word/" + std::to_string(limit) + "/min_time:2.000/manual_time", "÷ 1 MiB", 4.5);
    return true;
}
const bool kCompared = register_goals();

}  // namespace
}  // namespace kelmor::speech_parts
