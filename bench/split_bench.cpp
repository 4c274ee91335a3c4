// An hour's held WAV cut into the parts each provider accepts, every part
// handed to the client as its request would carry it (the pipeline's own
// path: the cuts, part headers), the client reading each
// part's bytes once; against reading the held WAV's bytes once.
#include "audio/wav.h"
#include "compare.h"
#include "dictation/pipeline.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace kelmor;
using providers::SttProviderId;

constexpr size_t kSeconds = 3600;

// One hour of speech-like 16 kHz audio with pauses, as the capture holds it.
const std::shared_ptr<const std::vector<uint8_t>>& held() {
    static const auto wav = [] {
        std::mt19937 gen(11);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        std::vector<float> samples(kSeconds * audio::kTranscriptionRate);
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(i) / audio::kTranscriptionRate;
            const double speaking = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.05;
            samples[i] = static_cast<float>(speaking * (0.2 * std::sin(2 * std::numbers::pi * 210 * t) +
                                                        0.1 * std::sin(2 * std::numbers::pi * 1330 * t))) +
                         noise(gen);
        }
        return std::make_shared<const std::vector<uint8_t>>(audio::encode_wav(samples, audio::kTranscriptionRate));
    }();
    return wav;
}

// Eight bytes at a time, as any reader of the body touches every byte.
uint64_t read_all(std::span<const uint8_t> bytes) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        sum += w;
    }
    for (; i < bytes.size(); ++i) sum += bytes[i];
    return sum;
}

class ReadingClient final : public pipeline::SttClient {
public:
    std::vector<pipeline::Wait> waits() const override { return {}; }
    Result<std::string, providers::ProviderError> transcribe(SttProviderId, const providers::SttRequest& request,
                                                             const secrets::ApiKey&,
                                                             const runtime::CancelToken&) const override {
        sum += read_all(request.head) + read_all(request.audio);
        ++parts;
        return std::string("x");
    }
    Result<std::optional<std::vector<speakers::SpeakerSegment>>, providers::ProviderError> transcribe_speakers(
        SttProviderId, const providers::SttRequest&, const secrets::ApiKey&,
        const runtime::CancelToken&) const override {
        return std::nullopt;
    }
    mutable uint64_t sum = 0;
    mutable size_t parts = 0;
};

void BM_split_encode_1h(benchmark::State& state) {
    const auto provider = static_cast<SttProviderId::Value>(state.range(0));
    const auto& wav = held();
    const auto pcm = audio::encoded_samples(*wav, audio::kTranscriptionRate);
    const auto key = secrets::ApiKey::from_text("sk-bench");
    const pipeline::Input input{
        .provider = SttProviderId(provider),
        .samples = {},
        .pcm = pipeline::HeldPcm{*pcm, wav},
        .model = "m",
        .fallback_language = language::SpokenLanguage::known("en-US"),
        .vocabulary = {},
        .language = language::DictationLanguage(language::SpokenLanguage::known("en-US")),
        .speaker_label = std::nullopt,
    };
    ReadingClient client;
    for (auto _ : state) {
        auto text = pipeline::transcribe(client, *key, input);
        if (!text) {
            state.SkipWithError(text.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(client.sum);
    }
    state.counters["parts"] = static_cast<double>(client.parts) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(SttProviderId(provider).name()));
}

void BM_read_held_1h(benchmark::State& state) {
    const auto& wav = held();
    for (auto _ : state) benchmark::DoNotOptimize(read_all(*wav));
}

BENCHMARK(BM_split_encode_1h)
    ->Arg(SttProviderId::Google)
    ->Arg(SttProviderId::OpenAi)
    ->Arg(SttProviderId::Mistral)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_read_held_1h)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts cost about one read of the audio: each part is read once, and
// -32768 is fixed as the request bodies copy or encode the samples out.
bool register_pairs() {
    for (auto p : {SttProviderId::Google, SttProviderId::OpenAi, SttProviderId::Mistral}) {
        bench::compare("BM_split_encode_1h/" + std::to_string(static_cast<int>(p)) + "/real_time",
                       "BM_read_held_1h/real_time", 2.0);
    }
    return true;
}
const bool kCompared = register_pairs();

}  // namespace
