/*
 * Pins both directions of the ElevenLabs transcription provider. Tests on the fixture go through
 * Stt to a fake server with a canned reply, then compare the result and the recorded multipart
 * request. The table tests skip HTTP: they hand a JSON body to read_answer, whose result goes on
 * to turns to be grouped by speaker. Odd answer shapes can thus be added as table rows, without a
 * request around them.
 */
#include "stt/elevenlabs.h"

#include "stt/stt.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

namespace kelmor::providers::elevenlabs {
namespace {

using language::SpokenLanguage;
using speakers::SpeakerSegment;
using testing::FakeReply;
using Fields = std::vector<std::pair<std::string, std::string>>;

class ElevenLabsAgainstFake : public ::testing::Test {
protected:
    // Must stay above http, whose initializer calls into it; members are initialized in the order
    // they are declared.
    testing::ProviderFake fake;
    Http http = fake.http();
    testing::SttRequestFixture f;
};

TEST_F(ElevenLabsAgainstFake, PlainRequestHasFourPartsAndKeepsDiarizeFalse) {
    fake.reply(FakeReply::json(R"({"text":"\n hello \t"})"));
    // Neither the model nor the terms may reach the wire: model_id stays scribe_v2 and the field
    // list below has no entry for hints.
    f.model = "ignored";
    f.terms = {"never", "sent"};
    auto text = Stt(http).transcribe(SttProviderId::ElevenLabs, f.request(), f.key);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "hello");
    const auto seen = fake.request(0);
    EXPECT_EQ(seen.target, "/elevenlabs/v1/speech-to-text");
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
    EXPECT_EQ(seen.header("xi-api-key"), "test-key-123");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    // clang-format off
    const Fields want = {
        {"file", f.wav_text()}, {"model_id", "scribe_v2"}, {"tag_audio_events", "false"}, {"diarize", "false"}};
    // Compares names, values and order at once, so an extra, missing or moved field fails here.
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.parts[0].filename, "audio.wav");
    EXPECT_EQ(seen.parts[0].content_type, "audio/wav");
}

TEST_F(ElevenLabsAgainstFake, DiarizedRequestWithLanguageGroupsWords) {
    // The second spacing is labelled speaker_1 but still joins the open speaker_0 turn, giving "A
    // B ". It does not move that turn's end, which stays at B's 1.0 and not 1.1. Only the word C
    // opens the next turn, at its own start of 1.2.
    fake.reply(FakeReply::json(R"({"text":"A B C","words":[
        {"text":"A","start":0.0,"end":0.5,"type":"word","speaker_id":"speaker_0"},
        {"text":" ","start":0.5,"end":0.6,"type":"spacing","speaker_id":"speaker_0"},
        {"text":"B","start":0.6,"end":1.0,"type":"word","speaker_id":"speaker_0"},
        {"text":" ","start":1.0,"end":1.1,"type":"spacing","speaker_id":"speaker_1"},
        {"text":"C","start":1.2,"end":1.5,"type":"word","speaker_id":"speaker_1"}]})"));
    // Only the primary subtag is sent: "de-DE" becomes "de".
    f.language = SpokenLanguage::known("de-DE");
    auto turns = Stt(http).transcribe_speakers(SttProviderId::ElevenLabs, f.request(), f.key);
    ASSERT_OK(turns);
    ASSERT_TRUE(turns->has_value());
    EXPECT_EQ(**turns, (std::vector<SpeakerSegment>{{"speaker_0", "A B ", 0.0, 1.0}, {"speaker_1", "C", 1.2, 1.5}}));
    const Fields want = {{"file", f.wav_text()},   {"model_id", "scribe_v2"}, {"tag_audio_events", "false"},
                         {"diarize", "true"},      {"language_code", "de"}};
    EXPECT_EQ(fake.request(0).fields(), want);
}

Result<std::vector<SpeakerSegment>, ProviderError> turns_of(std::string_view body) {
    return testing::read_body_as(body, read_answer).map([](const RawAnswer& a) { return turns(a); });
}

// Beyond the commented rows: the type is matched by exact case, so "Spacing" counts as a word. If
// no word is usable, the whole text becomes one speaker_0 turn from 0 to 0 with its blanks kept,
// and a blank or absent text gives no turns.
TEST(ElevenLabsTurns, WordWalk) {
    const std::pair<std::string, std::vector<SpeakerSegment>> cases[] = {
        // A spacing before any word is dropped.
        {R"({"words":[{"text":" ","start":0,"end":0.1,"type":"spacing"},{"text":"hi","start":0.1,"end":0.4}]})",
         {{"speaker_0", "hi", 0.1, 0.4}}},
        // A word without "end" is skipped; the next word of that speaker extends the turn.
        {R"({"words":[{"text":"a","start":0,"end":1,"speaker_id":"s"},{"text":"b","start":1},
                      {"text":"c","start":2,"end":3,"speaker_id":"s"}]})",
         {{"s", "ac", 0, 3}}},
        // No speaker_id means "speaker_0", which merges with a labelled "speaker_0" turn.
        {R"({"words":[{"text":"x","start":0,"end":1,"speaker_id":"speaker_0"},{"text":"y","start":1,"end":2,"speaker_id":null}]})",
         {{"speaker_0", "xy", 0, 2}}},
        {R"({"words":[{"text":"x","start":0,"end":1,"speaker_id":"speaker_1"},{"text":"y","start":1,"end":2}]})",
         {{"speaker_1", "x", 0, 1}, {"speaker_0", "y", 1, 2}}},
        {R"({"words":[{"text":"x","start":0,"end":1,"type":"Spacing"}]})", {{"speaker_0", "x", 0, 1}}},
        {R"({"text":" whole text ","words":[{"text":"w","end":1}]})", {{"speaker_0", " whole text ", 0, 0}}},
        {R"({"text":"  ","words":[{"text":"w","end":1}]})", {}},
        {R"({})", {}},
    };
    // clang-format on
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        auto got = turns_of(body);
        ASSERT_OK(got);
        EXPECT_EQ(*got, want);
    }
}

// An absent "words" is fine, as the empty object above shows, but an explicit null is not. Numbers
// in quotes are not converted, and a repeated known member is refused, not settled by taking the
// last one.
TEST(ElevenLabsAnswer, UnreadableShapes) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"words":null})", "struct RawAnswer"},
        {R"({"text":5})", "struct RawAnswer"},
        {R"({"words":[{"start":"0"}]})", "struct RawWord"},
        {R"({"words":[{"type":"a","type":"b"}]})", "duplicate member \"type\" in struct RawWord"},
    };
    for (const auto& [body, names] : cases) {
        SCOPED_TRACE(body);
        testing::expect_bad_answer(turns_of(body), names);
    }
}

}  // namespace
}  // namespace kelmor::providers::elevenlabs
