/*
 * Checks which OpenAI model names count as reasoning models, the request each branch sends, and
 * how answers are read. The name test matters for the request because it decides whether a
 * reasoning effort is included. The answer table then covers refusals, missing text and JSON of
 * the wrong shape, using the same fixture and provider fake as the request test.
 */
#include "ai/llm/openai.h"

#include "support/llm_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::llm::openai {
namespace {

using testing::AnswerCase;
using testing::FakeReply;
using Kind = providers::ProviderError::Kind;

// For "gpt-" names the number must be at least 5, so 5.1 and 10 pass and 4.1 fails; "o" needs a
// digit after it. A leading "ft:" is skipped and the base model behind it is judged.
TEST(OpenAiReasoningModel, Examples) {
    for (std::string_view name : {"gpt-5", "gpt-5-mini", "gpt-5.1", "gpt-10", "o1", "o3", "o4-mini",
                                  "ft:gpt-5-mini:team:name:1", "ft:o3", "gpt-6-luna"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(is_reasoning_model(name));
    }
    // "ft:gpt-4o:team:gpt-5" fails because only the part up to the next colon counts, not the
    // later "gpt-5". A "-chat" variant is excluded even with a matching number, and a number too
    // large to read is no match.
    for (std::string_view name : {"gpt-4.1", "gpt-4o", "gpt-5-chat-latest", "gpt-", "omni-moderation", "o", "GPT-5",
                                  "gpt-99999999999", "ft:gpt-4o:team:gpt-5", "ft:", "o1-chat", "xgpt-5", ""}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(is_reasoning_model(name));
    }
}

TEST(OpenAiComplete, TheExactRequestForEachModelBranch) {
    testing::LlmFixture f;
    f.fake.answer([](const auto&) { return FakeReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"); });
    // Has no braces of its own, because it is placed between max_completion_tokens and model in
    // both expected bodies. The two bodies differ only in the model name and the final
    // reasoning_effort.
    const std::string messages = R"("messages":[{"content":"Be \"brief\".\nÄ","role":"system"},)"
                                 R"({"content":"Do it:\n\n<text>\nü\n</text>","role":"user"}])";
    const std::pair<std::string_view, std::string> cases[] = {
        {"gpt-5-mini",
         R"({"max_completion_tokens":16000,)" + messages + R"(,"model":"gpt-5-mini","reasoning_effort":"low"})"},
        {"gpt-4.1", R"({"max_completion_tokens":16000,)" + messages + R"(,"model":"gpt-4.1"})"},
    };
    // Request i belongs to case i, since the one fake records the calls of the whole loop in
    // order.
    size_t i = 0;
    for (const auto& [model, body] : cases) {
        SCOPED_TRACE(std::string(model));
        EXPECT_OK(f.complete(LlmProviderId::OpenAi, model));
        const auto seen = f.fake.request(i++);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/openai/v1/chat/completions");
        EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.header("User-Agent"), "Kelmor-Desktop/1.0.1");
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
        EXPECT_EQ(seen.body, body);
    }
}

// A refusal text wins even when content is present, while a null refusal is ignored. Content must
// be a string or null here: the number 5 is a bad answer, where the Mistral table expects no
// answer for a number. A misshapen second choice spoils the whole answer although the first one
// has good text.
TEST(OpenAiComplete, Answers) {
    const AnswerCase cases[] = {
        {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" hi "}}],"usage":{}})", "hi"},
        {R"({"choices":[{"message":{"content":"ok","refusal":null}}]})", "ok"},
        {R"({"choices":[{"message":{"content":"ok","refusal":"no"}}]})", std::nullopt, Kind::Declined},
        {R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", std::nullopt, Kind::Declined},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":null},{"message":{"content":"second"}}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{}]})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[]})", std::nullopt, Kind::NoAnswer},
        {R"({})", std::nullopt, Kind::NoAnswer},
        {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
        // Shapes the record refuses, wherever they are.
        {R"({"choices":null})", std::nullopt, Kind::BadAnswer},
        {R"({"choices":[{"message":{"content":5}}]})", std::nullopt, Kind::BadAnswer},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"refusal":true}}]})", std::nullopt, Kind::BadAnswer},
        {R"({"choices":["a"]})", std::nullopt, Kind::BadAnswer},
        {R"([])", std::nullopt, Kind::BadAnswer},
    };
    testing::LlmFixture f;
    f.expect_answers(LlmProviderId::OpenAi, cases);
}

}  // namespace
}  // namespace kelmor::llm::openai
