/*
 * Checks the Google speech provider in three steps: the config object, the complete request with
 * its result, and the reading of answers. Since config() is compared as exact text in the first
 * test, the second can reuse it to build the expected body. The last test works on
 * read_transcripts alone and does the joining itself, so blanks between pieces are visible.
 */
#include "stt/google.h"

#include "base/base64.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

namespace kelmor::providers::google {
namespace {

using language::SpokenLanguage;
using testing::FakeReply;

TEST(GoogleConfig, LanguagesAndModel) {
    testing::SttRequestFixture f;
    // Captures f by reference and builds the config anew on each call, so it reflects whatever the
    // test has set by then.
    const auto compact = [&] { return json::dump_compact(config(f.request())); };
    // The members that sort between "alternativeLanguageCodes" and "languageCode"; the full
    // comparisons rely on that order in the compact dump.
    const std::string fixed =
        R"("enableAutomaticPunctuation":true,"enableWordTimeOffsets":false,"encoding":"LINEAR16",)";
    f.model = "latest_long";
    f.fallback = SpokenLanguage::known("en-US");
    EXPECT_EQ(compact(), R"({"alternativeLanguageCodes":["de-DE","es-ES","fr-FR"],)" + fixed +
                             R"("languageCode":"en-US","model":"latest_long","sampleRateHertz":16000})");
    // The main language is left out of its own alternatives, and en-US takes the free place so
    // that there are still three.
    f.fallback = SpokenLanguage::known("de-DE");
    EXPECT_EQ(config(f.request())["alternativeLanguageCodes"], json::Json({"en-US", "es-ES", "fr-FR"}));
    // ja-JP is not among the usual candidates, so nothing is left out and the list stops after
    // three, dropping fr-FR.
    f.fallback = SpokenLanguage::known("ja-JP");
    EXPECT_EQ(config(f.request())["alternativeLanguageCodes"], json::Json({"en-US", "de-DE", "es-ES"}));
    EXPECT_EQ(config(f.request())["languageCode"], "ja-JP");
    // A known language overrides the fallback and removes the alternatives member altogether; it
    // is not sent as an empty list.
    f.language = SpokenLanguage::known("it-IT");
    EXPECT_EQ(compact(), "{" + fixed + R"("languageCode":"it-IT","model":"latest_long","sampleRateHertz":16000})");

    // Names must match exactly: other case or a trailing blank is enough to fall back to
    // latest_long.
    const std::pair<const char*, const char*> models[] = {
        {"latest_short", "latest_short"}, {"Latest_short", "latest_long"}, {"", "latest_long"},
        {"latest_long ", "latest_long"},  {"latest_long", "latest_long"},
    };
    for (const auto& [model, sent] : models) {
        SCOPED_TRACE(model);
        f.model = model;
        EXPECT_EQ(config(f.request())["model"], sent);
    }
}

TEST(GoogleTranscribe, TheExactRequestAndTheJoinedTranscripts) {
    testing::ProviderFake fake;
    // Only the first alternative of a result is used, so "other" is lost. " Hello" and "world" are
    // joined by a blank and trimmed at the ends; the results without alternatives leave no trace.
    fake.reply(FakeReply::json(R"({"results":[
        {"alternatives":[{"transcript":" Hello","confidence":0.9},{"transcript":"other"}]},
        {"alternatives":[{"transcript":"world"}]},
        {"alternatives":[]},
        {"resultEndTime":"1s"}]})"));
    testing::SttRequestFixture f;
    f.model = "latest_short";
    f.terms = {"never sent"};
    const Http http = fake.http();
    auto text = Stt(http).transcribe(SttProviderId::Google, f.request(), f.key);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "Hello world");

    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/google-speech/v1/speech:recognize");
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
    EXPECT_EQ(seen.header("x-goog-api-key"), "test-key-123");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    const std::string content = base64::encode(f.wav);
    EXPECT_EQ(seen.body,
              R"({"audio":{"content":")" + content + R"("},"config":)" + json::dump_compact(config(f.request())) + "}");
    EXPECT_EQ(seen.body.find("never sent"), std::string::npos);
    // The expected body was built with the same encoder, so decoding it back makes sure that the
    // audio itself survives.
    auto decoded = base64::decode(content);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, f.wav);
}

TEST(GoogleAnswer, JoinRulesAndRefusals) {
    // Joins with one blank between entries and trims only the ends. An alternative without a
    // transcript still holds its place as an empty string, so "a", "" and "b" become "a  b" with
    // two blanks, while a trailing empty entry vanishes.
    const auto joined = [](std::string_view body) -> Result<std::string, ProviderError> {
        KELMOR_ASSIGN_OR_RETURN(const auto t, testing::read_body_as(body, read_transcripts));
        std::string out;
        for (size_t i = 0; i < t.size(); ++i) out += (i ? " " : "") + t[i];
        return std::string(text::trim(out));
    };
    const std::pair<const char*, const char*> ok[] = {
        {R"({})", ""},
        {R"({"results":[]})", ""},
        {R"({"results":[{"alternatives":[{"transcript":"a"}]},{"alternatives":[{}]},{"alternatives":[{"transcript":"b"}]}]})",
         "a  b"},
        {R"({"results":[{"alternatives":[{"transcript":"a"}]},{"alternatives":[{"transcript":""}]}]})", "a"},
    };
    for (const auto& [body, want] : ok) {
        SCOPED_TRACE(body);
        auto got = joined(body);
        ASSERT_OK(got);
        EXPECT_EQ(*got, want);
    }
    // Null is refused where an absent member is accepted. The fourth body shows that a wrong type
    // in an unused second alternative still fails the whole answer.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"results":null})", "struct RawAnswer"},
        {R"({"results":[{"alternatives":null}]})", "struct RawResult"},
        {R"({"results":[{"alternatives":[{"transcript":null}]}]})", "struct RawAlternative"},
        {R"({"results":[{"alternatives":[{"transcript":"a"},{"transcript":3}]}]})", "struct RawAlternative"},
        {R"({"results":[{"alternatives":[],"alternatives":[]}]})",
         "duplicate member \"alternatives\" in struct RawResult"},
    };
    for (const auto& [body, names] : bad) {
        SCOPED_TRACE(body);
        testing::expect_bad_answer(joined(body), names);
    }
}

}  // namespace
}  // namespace kelmor::providers::google
