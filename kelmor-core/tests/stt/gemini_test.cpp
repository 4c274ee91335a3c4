/*
 * Covers the Gemini transcription provider from the prompt it builds to the text it takes out of
 * the answer. The instruction is tested as a plain string first, so the request test can then
 * reuse instruction() when it spells out the whole JSON body. The answer test feeds replies
 * through Stt to see which ones yield a transcript, and calls read_first_text directly for those
 * that cannot be read at all.
 */
#include "stt/gemini.h"

#include "base/base64.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

namespace kelmor::providers::gemini {
namespace {

using language::SpokenLanguage;
using testing::FakeReply;

// Ends in a blank because a language sentence follows it directly; kClosing has none, so the
// optional sentence of terms brings its own leading blank.
constexpr std::string_view kOpening =
    "Transcribe the audio word for word in the language that is spoken. Never translate. ";
constexpr std::string_view kClosing = "Return only the transcription text, without any explanations or metadata.";

TEST(GeminiInstruction, ThePiecesInOrder) {
    testing::SttRequestFixture f;
    f.fallback = SpokenLanguage::known("es-ES");
    EXPECT_EQ(
        instruction(f.request()),
        std::string(kOpening) + "If the language is hard to tell, it is probably es-ES. " + std::string(kClosing));

    // The fallback is still es-ES here, so this also shows that a known language replaces the
    // fallback hint and is not added to it.
    f.language = SpokenLanguage::known("fr-FR");
    f.terms = {"A", "B"};
    EXPECT_EQ(instruction(f.request()), std::string(kOpening) + "The spoken language is fr-FR. " +
                                            std::string(kClosing) +
                                            " Names and terms that may occur, written correctly: A, B.");

    // All 200 terms must appear, in order and without a cap: the text has to end in ": t0, t1,
    // ..., t199.".
    f.terms.clear();
    std::string listed;
    for (int i = 0; i < 200; ++i) {
        f.terms.push_back("t" + std::to_string(i));
        listed += (i ? ", t" : "t") + std::to_string(i);
    }
    EXPECT_TRUE(instruction(f.request()).ends_with(": " + listed + "."));
}

TEST(GeminiTranscribe, TheExactRequest) {
    testing::ProviderFake fake;
    // A handler, not a single queued reply, since the loop below sends three requests.
    fake.answer(
        [](const auto&) { return FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":" hi \n"}]}}]})"); });
    testing::SttRequestFixture f;
    const Http http = fake.http();
    // Pairs the configured model with the one expected in the URL: a listed name passes through,
    // while an empty or unlisted one falls back to gemini-3.5-flash-lite.
    const std::pair<const char*, const char*> models[] = {{"gemini-3.8-flash", "gemini-3.8-flash"},
                                                          {"", "gemini-3.5-flash-lite"},
                                                          {"gemini-9-pro", "gemini-3.5-flash-lite"}};
    size_t i = 0;
    for (const auto& [model, used] : models) {
        SCOPED_TRACE(model);
        f.model = model;
        auto text = Stt(http).transcribe(SttProviderId::Gemini, f.request(), f.key);
        ASSERT_OK(text);
        EXPECT_EQ(*text, "hi");
        const auto seen = fake.request(i++);
        EXPECT_EQ(seen.target, "/gemini/v1beta/models/" + std::string(used) + ":generateContent");
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
        EXPECT_EQ(seen.header("x-goog-api-key"), "test-key-123");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        // The instruction is spliced in without escaping, so this comparison holds only while the
        // fixture's instruction has no quotes, backslashes or control characters. Member order
        // matters too: "data" comes before "mime_type".
        EXPECT_EQ(seen.body, R"({"contents":[{"parts":[{"text":")" + instruction(f.request()) +
                                 R"("},{"inline_data":{"data":")" + base64::encode(f.wav) +
                                 R"(","mime_type":"audio/wav"}}]}]})");
    }
}

TEST(GeminiAnswer, OnlyTheFirstPartOfTheFirstCandidate) {
    testing::ProviderFake fake;
    testing::SttRequestFixture f;
    const Http http = fake.http();
    // A nullptr marks a reply that must end in the "no transcript" error. Later candidates and
    // parts are not searched when the first has no text, and a null content or text counts as
    // missing, not as malformed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":"  the text  "}]}}]})", "the text"},
        {R"({"candidates":[{"finishReason":"STOP"},{"content":{"parts":[{"text":"second"}]}}]})", nullptr},
        {R"({"candidates":[{"content":null}]})", nullptr},
        {R"({"candidates":[{"content":{"parts":[{"inline_data":{}},{"text":"second part"}]}}]})", nullptr},
        {R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", nullptr},
        {R"({"candidates":[{"content":{"parts":[{"text":" \n \n"}]}}]})", nullptr},
        {R"({"candidates":[{"content":{}}]})", nullptr},
        {R"({})", nullptr},
    };
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        fake.reply(FakeReply::json(body));
        auto text = Stt(http).transcribe(SttProviderId::Gemini, f.request(), f.key);
        if (want) {
            ASSERT_OK(text);
            EXPECT_EQ(*text, want);
        } else {
            EXPECT_ERROR_TEXT(text, "the provider returned no transcript");
        }
    }
    // Null lists are malformed, unlike the null content and text above. The last body has a usable
    // first text, yet the number in its second candidate spoils the whole answer, because all
    // candidates are parsed before one is picked.
    for (const char* bad :
         {R"({"candidates":null})", R"({"candidates":[{"content":{"parts":null}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":1}]}}]})"}) {
        SCOPED_TRACE(bad);
        auto r = testing::read_body_as(bad, read_first_text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ProviderError::Kind::BadAnswer);
    }
}

}  // namespace
}  // namespace kelmor::providers::gemini
