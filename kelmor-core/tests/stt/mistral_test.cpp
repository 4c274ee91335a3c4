#include "stt/mistral.h"

#include "base/text.h"
#include "stt/stt.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    // Needed only where a test calls ask directly; the calls through Stt pass no token.
    runtime::CancelToken cancel;
};

TEST_F(MistralAgainstFake, PlainRequestWithLanguageAndAtMostAHundredTerms) {
    fake.reply(FakeReply::json(R"({"text":"  hallo  "})"));
    f.model = "voxtral-mini-latest";
    f.language = SpokenLanguage::known("pt-BR");
    // These terms are single words, so they go out unchanged and only the cap shows: term0 to
    // term99 are sent, the last 50 are not.
    for (int i = 0; i < 150; ++i) f.terms.push_back("term" + std::to_string(i));
    f.wav.resize(250'000, 0x5A);  // two whole 125,000 bytes beyond the base limit
    auto text = Stt(http).transcribe(SttProviderId::Mistral, f.request(), f.key);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "hallo");

    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/audio/transcriptions");
    // 300 seconds plus 250,000 / 125,000 = 2 for the enlarged audio.
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(302));
    EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
    // Stops the test if the form could not be taken apart, since comparing its fields would then
    // say little.
    ASSERT_EQ(seen.multipart_error, "");
    Fields want = {{"file", f.wav_text()}, {"model", "voxtral-mini-latest"}, {"language", "pt"}};
    for (int i = 0; i < 100; ++i) want.emplace_back("context_bias", "term" + std::to_string(i));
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
    // With no language set, the field is left out and not sent empty. Asking for speakers adds
    // both "diarize" and the segment granularity; the plain request above has neither.
    const Fields want = {{"file", f.wav_text()},
                         {"model", "voxtral-mini-transcribe-2507"},
                         {"diarize", "true"},
                         {"timestamp_granularities", "segment"}};
    EXPECT_EQ(fake.request(0).fields(), want);
}

TEST_F(MistralAgainstFake, ModelRule) {
    // The name is recognized in any case but sent as it was written. An empty name, a foreign one
    // and a realtime model are replaced by voxtral-mini-latest.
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
        // Goes to the provider directly because only the request matters here; ask accepts the
        // empty object as an answer.
        ASSERT_OK(Mistral(http).ask(f.request(), f.key, Diarize::off, cancel));
        const Fields fields = fake.request(i++).fields();
        // Guards the index below: just the file and the model are expected, with the model second.
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[1], std::make_pair(std::string("model"), sent));
    }
}

// What the service says of an item that its older models refuse.
std::string refusal(std::string_view item) {
    // Both the 422 and the 400 replies build on this sentence, so the tests vary the status and
    // the envelope while the wording stays the same.
    return "Context bias item '" + std::string(item) + "' must not contain commas or whitespace";
}

// A validation failure as the service words it for the request's members.
FakeReply refused_422(std::string_view item) {
    // Here "message" is an object with a list of details, whereas the 400 reply further down has a
    // plain string there; the provider has to recognize a refusal in both. The position in "loc"
    // is fixed at 0, whichever item is named.
    const nlohmann::json body = {
        {"object", "error"},
        {"message",
         {{"detail", nlohmann::json::array({{{"type", "value_error"},
                                             {"loc", nlohmann::json::array({"body", "context_bias", 0})},
                                             {"msg", "Value error, " + refusal(item)},
                                             {"input", std::string(item)}}})}}},
        {"type", "invalid_request_error"},
        {"param", nullptr},
        {"code", nullptr},
    };
    return FakeReply::json(body.dump(), 422);
}

// ^[^,\s]+$ with \s as the Unicode White_Space set.
bool is_one_word(std::string_view item) {
    // Works on code points because blanks such as U+00A0 take several bytes in UTF-8 and a check
    // byte by byte would miss them. An empty item is no word, as the pattern asks for at least one
    // character.
    const std::u32string chars = text::to_code_points(item);
    return !chars.empty() && std::none_of(chars.begin(), chars.end(), [](char32_t c) {
        return c == U',' || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    });
}

// The transcription service: only its Voxtral 3 models take phrases as
// hints, under their names and the aliases its migration list gives them.
FakeReply like_the_service(const testing::FakeRequest& r) {
    std::string model;
    // A pass of its own, so the model is known before any hint is judged, wherever the fields
    // stand in the form. Lower case lets "Voxtral-Small-Transcribe-3-0" match "transcribe-3".
    for (const auto& [name, value] : r.fields())
        if (name == "model") model = text::to_lower_full(value);
    const bool phrases = model.find("transcribe-3") != std::string::npos || model == "voxtral-mini-transcribe-latest" ||
                         model == "voxtral-small-transcribe-latest";
    // The first item that breaks the rule refuses the whole request; the other hints are not
    // looked at.
    for (const auto& [name, value] : r.fields())
        if (name == "context_bias" && !phrases && !is_one_word(value)) return refused_422(value);
    return FakeReply::json(R"({"text":"heard"})");
}

// Keeps order and repeats, so a comparison also catches reordered or doubled hints.
std::vector<std::string> bias_of(const testing::FakeRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.fields())
        if (name == "context_bias") out.push_back(value);
    return out;
}

TEST_F(MistralAgainstFake, HintsInTheFormEachModelTakes) {
    std::vector<std::string> mixed;
    // Every third term holds a blank: "term 0", "t1", "t2", "term 3" and so on.
    for (int i = 0; i < 150; ++i) mixed.push_back(i % 3 == 0 ? "term " + std::to_string(i) : "t" + std::to_string(i));
    std::vector<std::string> mixed_one_word, mixed_phrases;
    // Both expectations stop at the first 100 of the 150 terms; for one-word models "term 3"
    // becomes "term_3".
    for (int i = 0; i < 100; ++i) {
        mixed_one_word.push_back(i % 3 == 0 ? "term_" + std::to_string(i) : "t" + std::to_string(i));
        mixed_phrases.push_back(mixed[static_cast<size_t>(i)]);
    }
    using Terms = std::vector<std::string>;
    // clang-format off
    const struct {
        std::string name;
        Terms terms;
        // A run of commas and blanks becomes a single underscore, so "Smith, John" gives
        // "Smith_John". An item with nothing else in it, such as ",", is dropped. Items that
        // become equal are sent once, but case still counts: "New York" and "New_York" merge while
        // "new_york" stays.
        Terms one_word;  // what a Voxtral 2 model is sent
        Terms phrases;   // what a Voxtral 3 model is sent
    } cases[] = {
        {"a phrase", {"New York"}, {"New_York"}, {"New York"}},
        {"a term with a comma", {"Smith, John"}, {"Smith_John"}, {"Smith, John"}},
        {"a tab", {"Kelmor\tDesktop"}, {"Kelmor_Desktop"}, {"Kelmor\tDesktop"}},
        {"a no-break space and an ideographic one", {"Rue\u00A0de\u3000Rivoli"}, {"Rue_de_Rivoli"},
         {"Rue\u00A0de\u3000Rivoli"}},
        {"a comma alone, and one word", {",", "Voxtral"}, {"Voxtral"}, {",", "Voxtral"}},
        {"what becomes the same item", {"New York", "New_York", "new york"}, {"New_York", "new_york"},
         {"New York", "New_York", "new york"}},
        {"150 mixed terms", mixed, mixed_one_word, mixed_phrases},
    };
    // clang-format on
    const std::pair<std::string, bool> models[] = {
        {"voxtral-mini-latest", false},
        {"voxtral-mini-transcribe-2507", false},
        {"voxtral-mini-transcribe-3", true},
        {"Voxtral-Small-Transcribe-3-0", true},
        {"voxtral-mini-transcribe-latest", true},
        {"voxtral-small-transcribe-latest", true},
        {"Voxtral-Small-Transcribe-Latest", true},
        {"voxtral-small-transcribe-3", true},
    };
    fake.answer(like_the_service);
    // Counts requests across both loops. It rises by one per case, so a refusal followed by a
    // second request would fail the count even though the text came back right.
    size_t sent = 0;
    for (const auto& [model, phrases] : models) {
        for (const auto& c : cases) {
            SCOPED_TRACE(model + ": " + c.name);
            f.model = model;
            f.terms = c.terms;
            auto text = Stt(http).transcribe(SttProviderId::Mistral, f.request(), f.key);
            ASSERT_OK(text);
            EXPECT_EQ(*text, "heard");
            ASSERT_EQ(fake.request_count(), ++sent);  // taken at the first try
            EXPECT_EQ(bias_of(fake.request(sent - 1)), phrases ? c.phrases : c.one_word);
        }
    }
}

TEST_F(MistralAgainstFake, RefusedHintsCostOnlyASecondRequest) {
    const FakeReply heard = FakeReply::json(R"({"text":"heard"})");
    // Put into the JSON unescaped, which works because the sentence holds apostrophes but no
    // double quotes.
    const std::string named_400 = R"({"object":"error","message":")" + refusal("A B") +
                                  R"(","type":"invalid_request_message_error"})";
    // clang-format off
    const struct {
        // Only a 422 or 400 that complains about the hints leads to a second request. Another 400,
        // or the same words under a 500, is reported at once. If the second request fails as well,
        // its error is the one returned, not the first refusal.
        std::string name;
        std::vector<FakeReply> replies;
        std::string want;  // the text, or the error
        size_t requests;
    } cases[] = {
        {"422 naming the member", {refused_422("A B"), heard}, "heard", 2},
        {"400 in the service's own words", {FakeReply::json(named_400, 400), heard}, "heard", 2},
        {"refused again without hints",
         {refused_422("A B"), FakeReply::json(R"({"message":"audio too short"})", 400)},
         "the provider answered 400: audio too short", 2},
        {"another 400 is no refusal of the hints", {FakeReply::json(R"({"message":"invalid model"})", 400)},
         "the provider answered 400: invalid model", 1},
        {"a refusal with another status", {FakeReply::json(named_400, 500)},
         "the provider is overloaded: " + refusal("A B"), 1},
    };
    // clang-format on
    // A Voxtral 3 model, whose phrases the service may still refuse.
    f.model = "voxtral-mini-transcribe-3";
    f.terms = {"A B", "Kelmor"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that request counts start at zero and no queued reply is
        // left for the next one.
        testing::ProviderFake service;
        for (const auto& r : c.replies) service.reply(r);
        const Http h = service.http();
        auto text = Stt(h).transcribe(SttProviderId::Mistral, f.request(), f.key);
        // "heard" doubles as the mark for success; other values of want are error texts.
        if (c.want == "heard") {
            ASSERT_OK(text);
            EXPECT_EQ(*text, "heard");
        } else {
            EXPECT_ERROR_TEXT(text, c.want);
        }
        ASSERT_EQ(service.request_count(), c.requests);
        // The first request must carry the phrase as written: a Voxtral 3 model gets no
        // underscores, even though the service then refuses it.
        EXPECT_EQ(bias_of(service.request(0)), (std::vector<std::string>{"A B", "Kelmor"}));
        if (c.requests == 2) {
            // The same request but for the hints.
            const Fields want = {{"file", f.wav_text()}, {"model", "voxtral-mini-transcribe-3"}};
            EXPECT_EQ(service.request(1).fields(), want);
        }
    }
}

TEST_F(MistralAgainstFake, SpeakerTurnsSurviveRefusedHintsToo) {
    // Replies are used in order: the refusal meets the first request, the segments the second.
    fake.reply(refused_422("A B"));
    fake.reply(FakeReply::json(R"({"text":"x","segments":[{"start":0,"end":1,"text":"x","speaker_id":"s0"}]})"));
    f.model = "voxtral-mini-transcribe-3";
    f.terms = {"A B"};
    auto turns = Stt(http).transcribe_speakers(SttProviderId::Mistral, f.request(), f.key);
    ASSERT_OK(turns);
    ASSERT_TRUE(turns->has_value());
    EXPECT_EQ(**turns, (std::vector<SpeakerSegment>{{"s0", "x", 0, 1}}));
    ASSERT_EQ(fake.request_count(), 2u);
    // The second request drops the hints but must keep the two speaker fields, or the answer would
    // come back without the segments that turns are made from.
    const Fields want = {{"file", f.wav_text()},
                         {"model", "voxtral-mini-transcribe-3"},
                         {"diarize", "true"},
                         {"timestamp_granularities", "segment"}};
    EXPECT_EQ(fake.request(1).fields(), want);
}

TEST_F(MistralAgainstFake, ErrorsPassThroughUnchanged) {
    fake.reply(FakeReply::json(R"({"message":"Unauthorized"})", 401));
    auto r = Stt(http).transcribe(SttProviderId::Mistral, f.request(), f.key);
    // The caller gets the common wording for a 401, not the "Unauthorized" from the body.
    EXPECT_ERROR_TEXT(r, "the API key was rejected");
}

// Runs the two steps behind transcribe_speakers without a server; a body that cannot be read skips
// turns and comes back as the error.
Result<std::vector<SpeakerSegment>, ProviderError> turns_of(std::string_view body) {
    return testing::read_body_as(body, read_answer).map([](const RawAnswer& a) { return turns(a); });
}

TEST(MistralTurns, SegmentsFallbackAndNulls) {
    // A segment needs both start and end, and null counts as absent; missing text only leaves it
    // empty, and a missing speaker becomes "speaker_1". The top-level text is used only if no
    // segment survives, as one turn from 0 to 0 with its blanks kept, and not at all if blank.
    // Unknown members are ignored, even when repeated.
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
    // Null is refused for the top-level members, though the table above accepts it inside a
    // segment. The error names the innermost record: a bad "start" points to RawSegment, not
    // RawAnswer. A value that is no object, such as 7 or 42, is reported as the record expected in
    // its place.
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
