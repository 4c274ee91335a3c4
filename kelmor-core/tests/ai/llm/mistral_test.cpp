/*
 * Checks how a Mistral chat request is written and how its answer is read. The function that
 * extracts text from a "content" value is tested on its own first, then through complete calls
 * against the provider fake. The later tests add what surrounds it: the choice that is used,
 * trimming, and which error kind a missing or misshapen answer becomes.
 */
#include "ai/llm/mistral.h"

#include "support/llm_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::llm::mistral {
namespace {

using json::Json;
using testing::AnswerCase;
using testing::FakeReply;
using Kind = providers::ProviderError::Kind;

// An array gives the joined text of its entries whose type is exactly "text" and whose text is a
// string; other entries are skipped without an error. An array with nothing usable gives an empty
// string, while content that is neither string nor array gives no value.
TEST(MistralTextOf, EachKindOfContent) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"("plain")", "plain"},
        {R"([{"type":"text","text":"a"},{"type":"image_url","text":"x"},{"type":"text","text":"b"}])", "ab"},
        {R"([{"type":"text"},{"type":"text","text":null},{"type":"TEXT","text":"x"},"text",1,{"text":"y"}])", ""},
        {R"([])", ""},
        {R"(null)", std::nullopt},
        {R"(true)", std::nullopt},
        {R"(3)", std::nullopt},
        {R"({"type":"text","text":"x"})", std::nullopt},
    };
    for (const auto& [content, want] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(text_of(Json::parse(content)), want);
    }
}

TEST(MistralComplete, TheExactRequest) {
    testing::LlmFixture f;
    f.fake.reply(FakeReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
    EXPECT_OK(f.complete(LlmProviderId::Mistral, "mistral-small-latest"));
    const auto seen = f.fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
    // Compared as one string, so the alphabetical field order counts too. Unlike for Gemini, the
    // system prompt is a message of its own, and non-ASCII letters are sent as they are, not as
    // escapes.
    EXPECT_EQ(seen.body, R"({"max_tokens":16000,"messages":[{"content":"Be \"brief\".\nÄ","role":"system"},)"
                         R"({"content":"Do it:\n\n<text>\nü\n</text>","role":"user"}],"model":"mistral-small-latest",)"
                         R"("stream":false,"temperature":0.7})");
}

// Only the ends of the finished text are trimmed: " hi " becomes "hi", but "a" and " b" join to "a
// b". Content of an unexpected kind is no answer, whereas a message that is not an object is a bad
// answer, even in a later choice. A null first message is not replaced by the second choice.
TEST(MistralComplete, Answers) {
    const AnswerCase cases[] = {
        {R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":" hi "},"finish_reason":"stop"}]})",
         "hi"},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":[]},{"type":"text","text":" b"}]}}]})",
         "a b"},
        {R"({"choices":[{"message":{"content":[]}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{"content":7}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{"content":{"text":"x"}}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":null},{"message":{"content":"second"}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[]})", std::nullopt, Kind::NoAnswer},
        {R"({})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
        {R"({"choices":null})", std::nullopt, Kind::BadAnswer},
        {R"({"choices":[{"message":"text"}]})", std::nullopt, Kind::BadAnswer},
        {R"({"choices":[{"message":{"content":"a"}},{"message":[]}]})", std::nullopt, Kind::BadAnswer},
    };
    testing::LlmFixture f;
    f.expect_answers(LlmProviderId::Mistral, cases);
}

}  // namespace
}  // namespace kelmor::llm::mistral
