// A text without a single space cut into parts at each provider's limit and
// at the smallest limit the fuzz target picks (nothing passes). Target: 4 MiB
// costs at most 4.5 times 1 MiB; a scan of the rest of the word per chunk
// makes it 16.
#include "compare.h"
#include "kept_buffers.h"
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
    const std::string text(static_cast<size_t>(state.range(1)) << 20, 'x');
    const FitTest fits = [&limit](std::string_view part) { return limit.limit.fits(part); };
    const bench::KeptBuffers kept;
    for (auto _ : state) benchmark::DoNotOptimize(split_to_fit(text, fits));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(limit.name);
}

constexpr int kLimitCount = static_cast<int>(std::size(kLimits));

void sizes(benchmark::internal::Benchmark* b) {
    for (int limit = 0; limit < kLimitCount; ++limit) {
        b->Args({limit, 1});
        b->Args({limit, 4});
    }
}

BENCHMARK(BM_split_one_word)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

bool register_pairs() {
    const auto name = [](int limit, int mib) {
        return "BM_split_one_word/" + std::to_string(limit) + "/" + std::to_string(mib) + "/real_time";
    };
    for (int limit = 0; limit < kLimitCount; ++limit) bench::compare(name(limit, 4), name(limit, 1), 4.5);
    return true;
}
const bool kCompared = register_pairs();

}  // namespace
}  // namespace kelmor::speech_parts
