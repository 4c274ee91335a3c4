#include "dictation/pipeline.h"

#include "audio/recording.h"
#include "audio/split.h"
#include "audio/wav.h"
#include "support/matchers.h"
#include "support/scripted_stt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kelmor::pipeline {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::SttProviderId;
using speakers::SpeakerSegment;
using testing::NoSpeakers;
using testing::ScriptedStt;
using testing::SttAnswer;
using testing::SttCall;

// Sample counts are written as seconds times this rate, so expectations such as 763u * kRate stay
// right if the rate changes.
constexpr uint32_t kRate = audio::kTranscriptionRate;

// A 440 Hz tone with optional silent stretches [from, to) in seconds.
std::shared_ptr<const std::vector<float>> tone(double seconds, std::vector<std::pair<double, double>> silences = {}) {
    // The conversion drops a fraction of a sample. Whole seconds give exactly seconds * kRate
    // samples, which the sample count checks rely on.
    const auto n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n);
    // The product starts with a double, so i / kRate is never an integer division. The 0.3
    // amplitude stays well below full scale yet far from silence, so the zeroed stretches are the
    // only quiet ones for the splitter to find.
    for (size_t i = 0; i < n; ++i) out[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate));
    // The end of a stretch is exclusive, and the i < n test cuts off a stretch that runs past the
    // recording.
    for (const auto& [from, to] : silences)
        for (auto i = static_cast<size_t>(from * kRate); i < static_cast<size_t>(to * kRate) && i < n; ++i) out[i] = 0;
    return std::make_shared<const std::vector<float>>(std::move(out));
}

// The result is dereferenced unchecked, so the text must be one that from_text accepts. The
// request test compares the same text with what reaches the client.
secrets::ApiKey key() { return *secrets::ApiKey::from_text("sk-test"); }

// Start and end are seconds counted from the start of the part, not of the recording, and speaker
// ids hold only within one part. In the split case speaker_1 of the second part therefore comes
// out as Speaker 3, after Speaker 1 and Speaker 2 of the first.
SpeakerSegment turn(std::string speaker, std::string text, double start, double end) {
    return {std::move(speaker), std::move(text), start, end};
}

std::vector<vocabulary::VocabTerm> madrid() { return {{.term = "Madrid", .variants = {"mad rid"}, .fuzzy = false}}; }

// One row of the table in EdgeCases. The script holds the client's answers in call order, with
// failed tries taking an entry of their own. The fields with defaults can be left out of a row; an
// omitted slept still asserts that no wait took place.
struct Case {
    std::string name;
    SttProviderId provider;
    std::shared_ptr<const std::vector<float>> samples;
    std::vector<SttAnswer> script;
    // The text, or the error's text.
    Result<std::string, std::string> want;
    // Counts every request, retries and speaker requests included, not the parts. Two parts with
    // the first one limited twice make 4.
    size_t calls;
    // The waits slept between tries (the scripted client's 5, 20 and 40 ms).
    std::vector<Wait> slept = {};
    // When set, speaker turns are asked for and each is printed under this word and a number.
    // Numbers follow first appearance: speaker_0, speaker_1, speaker_0 become Persona 1, Persona
    // 2, Persona 1.
    std::optional<std::string_view> label = std::nullopt;
    std::vector<vocabulary::VocabTerm> vocabulary = {};
    // Runs only after the number of calls has been asserted, so a check may index the calls up to
    // that number without testing the size.
    std::function<void(const std::vector<SttCall>&)> check = nullptr;
};

// The gaps between consecutive calls are at least the given waits.
void expect_gaps_at_least(const std::vector<SttCall>& calls, std::vector<std::chrono::milliseconds> waits) {
    // Keeps calls[i + 1] in range below. A failed ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(calls.size(), waits.size() + 1);
    // Only a lower bound is tested, since a loaded machine can delay a call but a wait must not
    // end early. The exact waits are compared through slept.
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_GE(calls[i + 1].at - calls[i].at, waits[i]) << "gap " << i;
}

// Each row runs transcribe() once and compares the text or error, the waits and the number of
// calls. Several rows work as pairs: a rate limit is retried when 1200 s are split for OpenAI, but
// fails at once when 600 s fit in one part. Likewise a missing transcript is skipped in a split
// recording and is an error in a single part.
TEST(PipelineTest, EdgeCases) {
    const std::string kBusy = "the provider is busy, try again later";
    // 1200 s exceed OpenAI's 765 s limit, and the silent second lies just before it. A cut there
    // leaves about 436 s, which fit in one more part, hence two parts.
    const auto twenty_minutes = tone(1200, {{763.0, 764.0}});
    const auto two_and_a_half = tone(150);  // Google: three parts of at most 55 s

    // clang-format off
    const std::vector<Case> cases = {
        {
            .name = "20 minutes for OpenAI are cut at the quiet stretch before 765 s",
            .provider = SttProviderId::OpenAi,
            .samples = twenty_minutes,
            .script = {std::string("one"), std::string("two")},
            .want = std::string("one two"),
            .calls = 2,
            .check =
                [](const std::vector<SttCall>& calls) {
                    // The cut must fall inside the silent second, not at the 765 s limit, where
                    // the tone is sounding.
                    EXPECT_GE(calls[0].samples, 763u * kRate);
                    EXPECT_LT(calls[0].samples, 764u * kRate);
                    // The parts add up to the whole recording, so no sample is lost or sent twice
                    // at the cut.
                    EXPECT_EQ(calls[0].samples + calls[1].samples, 1200u * kRate);
                    EXPECT_EQ(calls[0].rate, kRate);
                },
        },
        {
            .name = "a part rate-limited twice succeeds after the first two waits",
            .provider = SttProviderId::OpenAi,
            .samples = twenty_minutes,
            .script = {ProviderError::rate_limited(), ProviderError::rate_limited(), std::string("one"),
                       std::string("two")},
            .want = std::string("one two"),
            .calls = 4,
            .slept = {5ms, 20ms},
            .check =
                [](const std::vector<SttCall>& calls) {
                    // Only the first three calls belong to the first part: two failures and the
                    // success. The fourth sends the next part, which has no wait before it, so it
                    // is left out of the gaps.
                    expect_gaps_at_least({calls.begin(), calls.begin() + 3}, {5ms, 20ms});
                    // A retry sends the same part again, not the next one.
                    EXPECT_EQ(calls[0].samples, calls[2].samples);
                },
        },
        {
            .name = "a part that keeps failing with a network error is tried four times",
            .provider = SttProviderId::OpenAi,
            .samples = twenty_minutes,
            .script = {ProviderError::network("down"), ProviderError::network("down"), ProviderError::network("down"),
                       ProviderError::network("down")},
            .want = unexpected(std::string("the provider could not be reached: down")),
            .calls = 4,
            .slept = {5ms, 20ms, 40ms},
            .check = [](const std::vector<SttCall>& calls) { expect_gaps_at_least(calls, {5ms, 20ms, 40ms}); },
        },
        {
            .name = "each part gets the waits afresh; overloads and time-outs are retried too",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {ProviderError::overloaded("x"), std::string("a"), ProviderError::timeout(), std::string("b"),
                       std::string("c")},
            .want = std::string("a b c"),
            .calls = 5,
            .slept = {5ms, 5ms},
        },
        {
            .name = "10 minutes for OpenAI are one part and a rate limit fails at once",
            .provider = SttProviderId::OpenAi,
            .samples = tone(600),
            .script = {ProviderError::rate_limited()},
            .want = unexpected(kBusy),
            .calls = 1,
        },
        {
            .name = "ElevenLabs is never cut, so never retried",
            .provider = SttProviderId::ElevenLabs,
            .samples = tone(150),
            .script = {ProviderError::network("down")},
            .want = unexpected(std::string("the provider could not be reached: down")),
            .calls = 1,
            .check = [](const std::vector<SttCall>& calls) { EXPECT_EQ(calls[0].samples, 150u * kRate); },
        },
        {
            .name = "a rejected key is never retried, and later parts are not sent",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::string("a"), ProviderError::invalid_key()},
            .want = unexpected(std::string("the API key was rejected")),
            .calls = 2,
        },
        {
            .name = "a part without transcript is skipped in a split recording",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::string("first"), ProviderError::no_transcript(), std::string("third")},
            .want = std::string("first third"),
            .calls = 3,
        },
        {
            .name = "no part with speech gives the last such error",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {ProviderError::no_transcript(), ProviderError::no_language(), ProviderError::no_transcript()},
            .want = unexpected(std::string("the provider returned no transcript")),
            .calls = 3,
        },
        {
            .name = "one part without transcript fails at once",
            .provider = SttProviderId::Gemini,
            .samples = tone(10),
            .script = {ProviderError::no_transcript()},
            .want = unexpected(std::string("the provider returned no transcript")),
            .calls = 1,
        },
        {
            .name = "part texts are trimmed, blank ones left out, and joined with one space",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::string(" Hello "), std::string(""), std::string("world\n")},
            .want = std::string("Hello world"),
            .calls = 3,
        },
        {
            .name = "the vocabulary is applied after joining",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::string("I fly to mad"), std::string(" rid "), std::string("today")},
            .want = std::string("I fly to Madrid today"),
            .calls = 3,
            .vocabulary = madrid(),
            .check = [](const std::vector<SttCall>& calls) { EXPECT_TRUE(calls[0].terms.empty()); },
        },
        {
            .name = "speaker ids get the part number and times the part's offset",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::vector{turn("speaker_1", "hello", 0, 20), turn("speaker_2", "hi mad rid", 20, 50)},
                       std::vector{turn("speaker_1", "again", 1, 30)}, std::vector<SpeakerSegment>{}},
            .want = std::string("Speaker 1: hello\n\nSpeaker 2: hi Madrid\n\nSpeaker 3: again"),
            .calls = 3,
            .label = "Speaker",
            .vocabulary = madrid(),
            .check = [](const std::vector<SttCall>& calls) { EXPECT_TRUE(calls[0].speakers); },
        },
        {
            .name = "one part keeps the provider's speaker ids",
            .provider = SttProviderId::ElevenLabs,
            .samples = tone(5),
            .script = {std::vector{turn("speaker_0", "a", 0, 2), turn("speaker_1", "b", 2, 4),
                                   turn("speaker_0", "c", 4, 5)}},
            .want = std::string("Persona 1: a\n\nPersona 2: b\n\nPersona 1: c"),
            .calls = 1,
            .label = "Persona",
        },
        {
            .name = "a provider without speaker separation gives plain text",
            .provider = SttProviderId::OpenAi,
            .samples = tone(5),
            .script = {NoSpeakers{}, std::string("plain mad rid")},
            .want = std::string("plain Madrid"),
            .calls = 2,
            .label = "Speaker",
            .vocabulary = madrid(),
            .check =
                [](const std::vector<SttCall>& calls) {
                    // Speakers are asked for first. The client answers that it cannot separate
                    // them, so the same recording goes out again as a plain request, which makes
                    // two calls for one part.
                    EXPECT_TRUE(calls[0].speakers);
                    EXPECT_FALSE(calls[1].speakers);
                    // The plain request carries the vocabulary term as a hint, and the variant in
                    // the answer is still replaced afterwards.
                    EXPECT_EQ(calls[1].terms, std::vector<std::string>{"Madrid"});
                },
        },
        {
            .name = "no speaker turn in any part gives the empty text",
            .provider = SttProviderId::ElevenLabs,
            .samples = tone(5),
            .script = {std::vector<SpeakerSegment>{}},
            .want = std::string(""),
            .calls = 1,
            .label = "Speaker",
        },
        {
            .name = "no speaker turn and a part without transcript gives that error",
            .provider = SttProviderId::Google,
            .samples = two_and_a_half,
            .script = {std::vector<SpeakerSegment>{}, ProviderError::no_transcript(), std::vector<SpeakerSegment>{}},
            .want = unexpected(std::string("the provider returned no transcript")),
            .calls = 3,
            .label = "Speaker",
        },
    };
    // clang-format on

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so that calls and waits of one row do not count in the next.
        ScriptedStt stt;
        stt.script(c.script);
        const Input input{
            .provider = c.provider,
            .samples = *c.samples,
            .model = "m",
            .fallback_language = language::SpokenLanguage::known("en-US"),
            .vocabulary = c.vocabulary,
            .language = language::DictationLanguage(),
            .speaker_label = c.label,
        };
        const auto got = transcribe(stt, key(), input);
        if (c.want) {
            ASSERT_OK(got);
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_ERROR_TEXT(got, c.want.error());
        }
        // An exact comparison: rows that name no waits fail if the pipeline sleeps at all.
        EXPECT_EQ(stt.slept(), c.slept);
        const auto calls = stt.calls();
        // Must come before the check, which indexes the calls. A failed ASSERT ends the whole
        // test, so the rows after it do not run.
        ASSERT_EQ(calls.size(), c.calls);
        if (c.check) c.check(calls);
    }
}

// Goes through five providers, each with automatic and with fixed language, and looks at the
// single request sent.
TEST(PipelineTest, RequestCarriesModelLanguagesAndHintsByProvider) {
    // The first term must arrive trimmed, as "Kelmor", and the blank one must be dropped. Variants
    // are not sent as hints.
    const std::vector<vocabulary::VocabTerm> vocabulary = {{.term = " Kelmor ", .variants = {"kelm or"}},
                                                           {.term = "  ", .variants = {}}};
    // The flag says whether the provider's request carries the vocabulary terms. For the others
    // the list must be empty although the vocabulary is not.
    const std::vector<std::pair<SttProviderId, bool>> hints = {
        {SttProviderId::OpenAi, true},  {SttProviderId::Gemini, true},      {SttProviderId::Mistral, true},
        {SttProviderId::Google, false}, {SttProviderId::ElevenLabs, false},
    };
    // Two seconds are below every provider's limit, so the first call holds the whole recording
    // and its sample count can be compared directly.
    const auto samples = tone(2);
    for (const auto& [provider, with_hints] : hints) {
        SCOPED_TRACE(std::string(provider.name()));
        for (const auto& language :
             {language::DictationLanguage(), language::DictationLanguage(language::SpokenLanguage::known("pt-BR"))}) {
            ScriptedStt stt;
            stt.script({std::string("x")});
            const Input input{
                .provider = provider,
                .samples = *samples,
                .model = "model-1",
                .fallback_language = language::SpokenLanguage::known("es-ES"),
                .vocabulary = vocabulary,
                .language = language,
                .speaker_label = std::nullopt,
            };
            ASSERT_OK(transcribe(stt, key(), input));
            // at() throws if no call was made, and const auto copies the record, so it does not
            // depend on the list returned by calls().
            const auto call = stt.calls().at(0);
            EXPECT_FALSE(call.speakers);
            EXPECT_EQ(call.provider, provider);
            EXPECT_EQ(call.key, "sk-test");
            EXPECT_EQ(call.model, "model-1");
            EXPECT_EQ(call.fallback, "es-ES");
            // Automatic detection must reach the client as no language at all. The fallback
            // travels in its own field and must not be put in here.
            EXPECT_EQ(call.language, language.is_auto() ? std::nullopt : std::optional<std::string>("pt-BR"));
            EXPECT_EQ(call.terms, with_hints ? std::vector<std::string>{"Kelmor"} : std::vector<std::string>{});
            EXPECT_EQ(call.samples, samples->size());
        }
    }
}

// Keeps every request's whole WAV file and whether its body could point
// at held bytes.
class RecordingStt final : public SttClient {
public:
    // No waits means no second try, so each file recorded stands for one part.
    std::vector<Wait> waits() const override { return {}; }
    Result<std::string, ProviderError> transcribe(SttProviderId, const providers::SttRequest& request,
                                                  const secrets::ApiKey&, const runtime::CancelToken&) const override {
        // The WAV goes through a real request body and is then flattened, so the comparison sees
        // the bytes as they would be sent, however the body holds them.
        providers::http::Body body;  // the bytes a request body would send
        body.append(request.wav());
        const std::string sent = body.flat();
        files.emplace_back(sent.begin(), sent.end());
        // An owner in the request is what lets a body refer to the held bytes instead of copying
        // them.
        borrowed.push_back(request.owner != nullptr);
        return std::string("x");
    }
    // The tests with this client set no speaker label, so their audio arrives through transcribe()
    // above.
    Result<std::optional<std::vector<speakers::SpeakerSegment>>, ProviderError> transcribe_speakers(
        SttProviderId, const providers::SttRequest&, const secrets::ApiKey&,
        const runtime::CancelToken&) const override {
        return std::nullopt;
    }
    // Mutable because the client's methods are const. Entry i here and in borrowed belong to the
    // same call, in sending order. No lock guards them, so calls must not overlap.
    mutable std::vector<std::vector<uint8_t>> files;
    mutable std::vector<bool> borrowed;
};

// Sends one recording twice, first as floats and then as held PCM, and requires identical files.
TEST(PipelineTest, HeldPcmSendsTheBytesOfTheFloatRoundTrip) {
    // 130 s with full-scale stretches: -32768 (which comes back from the
    // floats as -32767) in the first part, and quiet spots near each cut.
    std::vector<float> samples = *tone(130, {{54.5, 54.6}, {110.0, 110.2}});
    // Full-scale negative samples, which the encoder writes as -32767. Index 1000 lies well inside
    // the first part.
    for (size_t i = 1000; i < 1100; ++i) samples[i] = -1.0f;
    std::vector<uint8_t> held = audio::encode_wav(samples, kRate);
    // Samples are little-endian, so this offset is the low byte: 01 80 is -32767 and 00 80 is
    // -32768. Only the first 50 of the 100 are changed, which leaves both values side by side.
    for (size_t i = 1000; i < 1050; ++i) held[audio::kWavHeaderSize + 2 * i] = 0x00;  // -32767 → -32768
    // Decoded after the bytes were edited, so both runs start from the same recording.
    const auto decoded = audio::decode_wav(held);
    ASSERT_TRUE(decoded);
    const auto owner = std::make_shared<const std::vector<uint8_t>>(held);
    // One provider that splits 130 s and one that takes it whole, so both paths are compared.
    for (const SttProviderId provider : {SttProviderId::Google, SttProviderId::Mistral}) {
        SCOPED_TRACE(std::string(provider.name()));
        Input input{
            .provider = provider,
            .samples = decoded->samples,
            .model = "m",
            .fallback_language = language::SpokenLanguage::known("en-US"),
            .vocabulary = {},
            .language = language::DictationLanguage(),
            .speaker_label = std::nullopt,
        };
        RecordingStt floats, pcm;
        ASSERT_OK(transcribe(floats, key(), input));
        // The floats are cleared so that the second run can take its audio only from the held PCM.
        input.samples = {};
        // The samples are taken from *owner, not from the local copy, so the owner passed along
        // keeps alive the very bytes they refer to.
        input.pcm = HeldPcm{audio::encoded_samples(*owner, kRate).value(), owner};
        ASSERT_OK(transcribe(pcm, key(), input));
        // Compares header and samples of every part in order, so a different cut fails just as a
        // different sample does.
        EXPECT_EQ(pcm.files, floats.files);
        // Two parts of at most 55 s cover only 110 s of the 130, so Google needs three. Mistral's
        // limit of 3595 s leaves one.
        EXPECT_EQ(pcm.files.size(), provider == SttProviderId::Google ? 3u : 1u);
        // Every part points at the held bytes, the one with -32768 in it too.
        for (size_t i = 0; i < pcm.borrowed.size(); ++i) EXPECT_TRUE(pcm.borrowed[i]) << i;
    }
}

TEST(PipelineTest, PartsCutAsTheyGoOutAreTheWholeRecordingsPlan) {
    // Google's 55 s parts: a quiet window just before the limit, a cut that
    // leaves exactly one limit, or one sample more (then the last cut keeps
    // off the last second).
    constexpr size_t kLimit = 55 * kRate;
    // The middle of the 320 silent samples that end at the limit, where the first cut is expected.
    const size_t cut = kLimit - 160;
    const struct {
        const char* name;
        // Total length in samples, as the last two cases differ by a single one. With the first
        // cut at kLimit - 160, the second case leaves exactly kLimit samples, which fit in one
        // part, and the third leaves one too many.
        size_t samples;
    } cases[] = {
        {"quiet window at the limit", kLimit + 30 * kRate},
        {"exactly one limit left", cut + kLimit},
        {"one limit and a sample left", cut + kLimit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(c.samples);
        // The same signal as tone(), written out here because that helper takes a length in
        // seconds.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
        // Silences [kLimit - 320, kLimit), the last stretch before the limit.
        std::fill_n(samples.begin() + kLimit - 320, 320, 0.0f);
        const auto owner = std::make_shared<const std::vector<uint8_t>>(audio::encode_wav(samples, kRate));
        const auto held = audio::encoded_samples(*owner, kRate).value();
        const Input input{
            .provider = SttProviderId::Google,
            .samples = {},
            .pcm = HeldPcm{held, owner},
            .model = "m",
            .fallback_language = language::SpokenLanguage::known("en-US"),
            .vocabulary = {},
            .language = language::DictationLanguage(),
            .speaker_label = std::nullopt,
        };
        RecordingStt stt;
        ASSERT_OK(transcribe(stt, key(), input));
        // The reference: the cuts planned with the whole recording in view, against the files sent
        // by transcribe().
        const auto whole = audio::plan_parts_pcm16(held, kRate, part_limit(SttProviderId::Google));
        // Has to hold before stt.files is indexed by the plan's parts below.
        ASSERT_EQ(stt.files.size(), whole.size());
        EXPECT_EQ(whole.at(1).start, cut);
        for (size_t i = 0; i < whole.size(); ++i) {
            // Start and end count samples, with the end exclusive. Each sample takes two bytes,
            // hence the factor 2 when the held bytes are copied.
            const auto [start, end] = whole[i];
            // Every part is a complete WAV file, so its header gives the length of that part and
            // not of the recording.
            const auto head = audio::wav_header(end - start, kRate);
            std::vector<uint8_t> want(head.begin(), head.end());
            want.insert(want.end(), held.begin() + 2 * start, held.begin() + 2 * end);
            // Compared inside EXPECT_TRUE, so a failure names the part and does not print the
            // bytes.
            EXPECT_TRUE(stt.files[i] == want) << "part " << i;
        }
    }
}

// Limits are in seconds. The cases above are built on them: 150 s give three parts for Google and
// 1200 s two for OpenAI, so a changed limit also changes their scripts and call counts.
TEST(PipelineTest, PartLimits) {
    EXPECT_EQ(part_limit(SttProviderId::OpenAi), 765);
    EXPECT_EQ(part_limit(SttProviderId::Gemini), 115);
    EXPECT_EQ(part_limit(SttProviderId::Mistral), 3595);
    EXPECT_EQ(part_limit(SttProviderId::Google), 55);
    // An infinite limit means the recording is never cut, however long it is.
    EXPECT_TRUE(std::isinf(part_limit(SttProviderId::ElevenLabs)));
}

// The number beside each error is the tries expected with three waits: one first try and one after
// each wait make 4 for a passing error, and 1 for an error that trying again is not expected to
// cure.
TEST(PipelineTest, WithRetryRetriesOnlyTransientErrors) {
    // clang-format off
    const std::vector<std::pair<ProviderError, size_t>> cases = {
        {ProviderError::rate_limited(), 4},       {ProviderError::overloaded("x"), 4},
        {ProviderError::timeout(), 4},            {ProviderError::network("x"), 4},
        {ProviderError::invalid_key(), 1},        {ProviderError::forbidden("x"), 1},
        {ProviderError::quota("x"), 1},           {ProviderError::api(500, "x"), 1},
        {ProviderError::bad_answer("x"), 1},      {ProviderError::no_language(), 1},
        {ProviderError::no_transcript(), 1},
    };
    // clang-format on
    const std::vector<Wait> waits = {1ms, 1ms, 1ms};
    for (const auto& [error, tries] : cases) {
        SCOPED_TRACE(error.message());
        size_t n = 0;
        // Fails on every try with the same error, so the loop ends only when the waits run out or
        // the error is not worth another try.
        const auto got = with_retry(waits, [&]() -> Result<int, ProviderError> {
            ++n;
            return unexpected(error);
        });
        ASSERT_FALSE(got.has_value());
        // The caller gets the error itself, not a general one about having given up.
        EXPECT_EQ(got.error(), error);
        EXPECT_EQ(n, tries);
    }
}

// The token is cancelled before the call, yet the action still runs once: cancelling stops the
// wait and the tries after it, not the first try. With a wait of one hour, a loop that ignored the
// token would visibly hang.
TEST(PipelineTest, WithRetryStopsWhenCancelled) {
    runtime::CancelToken cancel;
    cancel.cancel();
    size_t n = 0;
    const auto got = with_retry(
        std::vector<Wait>{std::chrono::hours(1)},
        [&]() -> Result<int, ProviderError> {
            ++n;
            return unexpected(ProviderError::timeout());
        },
        cancel);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace kelmor::pipeline
