/*
 * Checks both directions of a Gemini call: the request built for a model name, and the text or
 * error kind made from the JSON that comes back. The thinking level is tested first as a plain
 * function of the name, then as the part of the request body it switches on. Calls go through a
 * fixture whose provider fake records requests and plays back prepared answers. Bodies are
 * compared as whole strings, so a changed field order or an added field fails the test.
 */
#include "ai/llm/gemini.h"

#include "support/llm_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::llm::gemini {
namespace {

using testing::AnswerCase;
using testing::FakeReply;
using Kind = providers::ProviderError::Kind;

// The number after "gemini-" decides together with "-flash": 3.8 and 10.0 qualify, 2.5 is too old,
// and a pro model gets no level. The name is matched with its case, so "Gemini-3-flash" gets none.
TEST(GeminiThinkingLevel, Examples) {
    // Two odd names fix the edges: a plus sign before the number is accepted, and "-flashy-lite"
    // is not taken for "-flash-lite".
    for (std::string_view name : {"gemini-3.8-flash", "gemini-3.5-flash", "gemini-4-flash-preview", "gemini-+3-flash",
                                  "gemini-10.0-pro-flash", "gemini-3-flashy-lite"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(thinking_level_for(name), "low");
    }
    // No level also results when the version is missing, has a letter in it ("3x") or is too large
    // to be read as a number, and for "-flash-lite" even with more text after it.
    for (std::string_view name :
         {"gemini-3.5-flash-lite", "gemini-2.5-flash", "gemini-3-pro", "gemini-flash-latest", "gemini--flash",
          "gemini-3x-flash", "gemini-99999999999-flash", "Gemini-3-flash", "gemini-3-flash-lite-preview"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(thinking_level_for(name), std::nullopt);
    }
}

TEST(GeminiComplete, TheExactRequestForEachModelBranch) {
    testing::LlmFixture f;
    f.fake.answer(
        [](const auto&) { return FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"); });
    // System prompt and user text share one user turn, joined by an empty line. This piece opens
    // the object and ends in a comma, and the safety piece closes it, so generationConfig can be
    // slotted in between; that is also its alphabetical place.
    const std::string contents =
        R"({"contents":[{"parts":[{"text":"Be \"brief\".\nÄ\n\nDo it:\n\n<text>\nü\n</text>"}],"role":"user"}],)";
    const std::string safety =
        R"("safetySettings":[{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
        R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"},)"
        R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},)"
        R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_ONLY_HIGH"}]})";
    const struct {
        std::string_view model;
        std::string target;
        std::string body;
    } cases[] = {
        {"gemini-3.8-flash", "/gemini/v1beta/models/gemini-3.8-flash:generateContent",
         contents + R"("generationConfig":{"thinkingConfig":{"thinkingLevel":"low"}},)" + safety},
        {"gemini-3.5-flash-lite", "/gemini/v1beta/models/gemini-3.5-flash-lite:generateContent", contents + safety},
        // The name stays one segment: it cannot reach another path or method.
        {"../../openai/v1/x:y?z", "/gemini/v1beta/models/..%2F..%2Fopenai%2Fv1%2Fx%3Ay%3Fz:generateContent",
         contents + safety},
    };
    // Indexes the recorded requests in step with the cases, which works only while each call sends
    // exactly one request.
    size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model));
        EXPECT_OK(f.complete(LlmProviderId::Gemini, c.model));
        const auto seen = f.fake.request(i++);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("x-goog-api-key"), "test-key-123");
        // The key travels in its own header, so a bearer header must be absent and not merely
        // different.
        EXPECT_EQ(seen.header_count("Authorization"), 0u);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
        EXPECT_EQ(seen.body, c.body);
    }
}

// Text comes from the first candidate alone: its parts are joined and those with "thought" true
// are left out, so "plan", "said", "!" gives "said!". Usable text wins over a blocking finish
// reason, while blank text counts as none. Without candidates, a promptFeedback object means
// declined even when empty, but null does not.
TEST(GeminiComplete, Answers) {
    const AnswerCase cases[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":"a "},{"text":"b"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{}})",
         "a b"},
        {R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"said","thought":false},{"text":"!"}]}}]})",
         "said!"},
        {R"({"candidates":[{"content":{"parts":[{"text":"first"}]}},{"content":{"parts":[{"text":"second"}]}}]})",
         "first"},
        {R"({"promptFeedback":{"blockReason":"SAFETY"}})", std::nullopt, Kind::Declined},
        {R"({"candidates":[],"promptFeedback":{}})", std::nullopt, Kind::Declined},
        {R"({"candidates":[],"promptFeedback":null})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"content":{"parts":[{"text":"kept"}]}}],"promptFeedback":{}})", "kept"},
        {R"({})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"finishReason":"SAFETY"}]})", std::nullopt, Kind::Declined},
        {R"({"candidates":[{"content":{"parts":[{"text":" \n"}]},"finishReason":"RECITATION"}]})", std::nullopt,
         Kind::Declined},
        {R"({"candidates":[{"content":{"parts":[{"text":"partial"}]},"finishReason":"SAFETY"}]})", "partial"},
        {R"({"candidates":[{"finishReason":"safety"}]})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"content":null,"finishReason":null}]})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"content":{}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"candidates":[{"content":{"parts":[]}},{"finishReason":"SAFETY"}]})", std::nullopt, Kind::NoAnswer},
        // Shapes the record refuses, wherever they are.
        {R"({"candidates":null})", std::nullopt, Kind::BadAnswer},
        {R"({"candidates":[{"content":{"parts":null}}]})", std::nullopt, Kind::BadAnswer},
        {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":null}]}}]})", std::nullopt, Kind::BadAnswer},
        {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})", std::nullopt, Kind::BadAnswer},
        {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"finishReason":1}]})", std::nullopt, Kind::BadAnswer},
    };
    // Each of these finish reasons must count as a refusal when there is no text. They are matched
    // with their case: the table above expects "safety" in small letters to be no answer at all.
    for (const char* reason : {"SPII", "SAFETY", "BLOCKLIST", "RECITATION", "IMAGE_SAFETY", "PROHIBITED_CONTENT"}) {
        SCOPED_TRACE(reason);
        // A new fixture for each reason keeps the prepared reply and the call paired, whatever
        // happened in the round before.
        testing::LlmFixture f;
        f.fake.reply(FakeReply::json(std::string(R"({"candidates":[{"finishReason":")") + reason + "\"}]}"));
        const auto got = f.complete(LlmProviderId::Gemini, "m");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "the model declined the request");
    }
    testing::LlmFixture f;
    f.expect_answers(LlmProviderId::Gemini, cases);
}

}  // namespace
}  // namespace kelmor::llm::gemini
