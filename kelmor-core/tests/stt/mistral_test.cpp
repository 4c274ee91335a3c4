#include "stt/mistral.h"

#include "stt/stt.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

namespace kelmor::providers::mistral {
namespace {

using language::SpokenLanguage;
using speakers::SpeakerSegment;
using testing::FakeReply;
using Fields = std::vector<std::pair<std::string, std::string>>;

class MistralAgainstFake : public ::testing::Test {
protected:
    testing::ProviderFake fake;
    Http http = fake.http();
    testing::SttRequestFixture f;
    runtime::CancelToken cancel;
};

TEST_F(MistralAgainstFake, PlainRequestWithLanguageAndAtMostAHundredTerms) {
    fake.reply(FakeReply::json(R"({"text":"  hallo  "})"));
    f.model = "voxtral-mini-latest";
    f.language = SpokenLanguage::known("pt-BR");
    for (int i = 0; i < 150; ++i) f.terms.push_back("term " + std::to_string(i));
    f.wav.resize(250'000, 0x5A);  // two whole 125,000 bytes beyond the base limit
    auto text = Stt(http).transcribe(SttProviderId::Mistral, f.request(), f.key);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "hallo");

    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/audio/transcriptions");
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(302));
    EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
    ASSERT_EQ(seen.multipart_error, "");
    Fields want = {{"file", f.wav_text()}, {"model", "voxtral-mini-latest"}, {"language", "pt"}};
    for (int i = 0; i < 100; ++i) want.emplace_back("context_bias", "term " + std::to_string(i));
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.parts[0].filename, "audio.wav");
    EXPECT_EQ(seen.parts[0].content_type, "audio/wav");
}

TEST_F(MistralAgainstFake, DiarizedRequestWithAutomaticLanguage) {
    fake.reply(FakeReply::json(R"({"text":"x","segments":[{"start":0,"end":1,"text":"x","speaker_id":"s0"}]})"));
    f.model = "voxtral-mini-transcribe-2507";
    auto turns = Stt(http).transcribe_speakers(SttProviderId::Mistral, f.request(), f.key);
    ASSERT_OK(turns);
    ASSERT_TRUE(turns->has_value());
    EXPECT_EQ(**turns, (std::vector<SpeakerSegment>{{"s0", "x", 0, 1}}));
    const Fields want = {{"file", f.wav_text()},
                         {"model", "voxtral-mini-transcribe-2507"},
                         {"diarize", "true"},
                         {"timestamp_granularities", "segment"}};
    EXPECT_EQ(fake.request(0).fields(), want);
}

TEST_F(MistralAgainstFake, ModelRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"voxtral-mini-latest", "voxtral-mini-latest"},
        {"Voxtral-Mini-Transcribe-2507", "Voxtral-Mini-Transcribe-2507"},
        {"", "voxtral-mini-latest"},
        {"whisper-1", "voxtral-mini-latest"},
        {"voxtral-mini-transcribe-realtime-2602", "voxtral-mini-latest"},
    };
    fake.answer([](const auto&) { return FakeReply::json("{}"); });
    size_t i = 0;
    for (const auto& [model, sent] : cases) {
        SCOPED_TRACE(model);
        f.model = model;
        ASSERT_OK(Mistral(http).ask(f.request(), f.key, Diarize::off, cancel));
        const Fields fields = fake.request(i++).fields();
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[1], std::make_pair(std::string("model"), sent));
    }
}

TEST_F(MistralAgainstFake, ErrorsPassThroughUnchanged) {
    fake.reply(FakeReply::json(R"({"message":"Unauthorized"})", 401));
    auto r = Stt(http).transcribe(SttProviderId::Mistral, f.request(), f.key);
    EXPECT_ERROR_TEXT(r, "the API key was rejected");
}

Result<std::vector<SpeakerSegment>, ProviderError> turns_of(std::string_view body) {
    return testing::read_body_as(body, read_answer).map([](const RawAnswer& a) { return turns(a); });
}

TEST(MistralTurns, SegmentsFallbackAndNulls) {
    const std::pair<std::string, std::vector<SpeakerSegment>> cases[] = {
        {R"({"segments":[{"start":1.5,"end":3.0,"text":" leading blank"}]})",
         {{"speaker_1", " leading blank", 1.5, 3.0}}},
        {R"({"segments":[{"start":0,"end":1,"text":"a","speaker_id":"speaker_0"}]})", {{"speaker_0", "a", 0, 1}}},
        {R"({"segments":[{"start":0,"text":"no end"},{"start":2,"end":3}]})", {{"speaker_1", "", 2, 3}}},
        {R"({"segments":[{"start":null,"end":1,"text":"x"},{"start":1,"end":2,"text":null,"speaker_id":null}]})",
         {{"speaker_1", "", 1, 2}}},
        {R"({"text":" a word ","segments":[{"start":0,"text":"x"}]})", {{"speaker_1", " a word ", 0, 0}}},
        {R"({"text":" \n ","segments":[{"start":0,"text":"x"}]})", {}},
        {R"({"text":"t","segments":[{"start":5,"end":6,"text":"seg"}]})", {{"speaker_1", "seg", 5, 6}}},
        {R"({})", {}},
        {R"({"text":"x","other":1,"other":2,"segments":[{"start":0,"end":1,"confidence":"high"}]})",
         {{"speaker_1", "", 0, 1}}},
    };
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        auto got = turns_of(body);
        ASSERT_OK(got);
        EXPECT_EQ(*got, want);
    }
}

TEST(MistralAnswer, UnreadableShapesAreBadAnswersNamingTheRecord) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"text":"x","segments":"abc"})", "struct RawAnswer"},
        {R"({"text":"a","text":"b"})", "duplicate member \"text\" in struct RawAnswer"},
        {R"({"text":null})", "struct RawAnswer"},
        {R"({"segments":null})", "struct RawAnswer"},
        {R"({"segments":[{"start":"1","end":2}]})", "struct RawSegment"},
        {R"({"segments":[{"end":1,"end":2}]})", "duplicate member \"end\" in struct RawSegment"},
        {R"({"segments":[7]})", "expected struct RawSegment"},
        {"42", "expected struct RawAnswer"},
    };
    for (const auto& [body, names] : cases) {
        SCOPED_TRACE(body);
        testing::expect_bad_answer(turns_of(body), names);
    }
}

}  // namespace
}  // namespace kelmor::providers::mistral
