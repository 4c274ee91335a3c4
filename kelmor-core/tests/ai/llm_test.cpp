#include "ai/llm.h"

#include "support/llm_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::llm {
namespace {

using providers::ProviderError;
using testing::FakeReply;
using Kind = ProviderError::Kind;

// The same answer text in each provider's own answer shape.
std::string answer_of(LlmProviderId provider, std::string_view text) {
    const std::string quoted = json::dump_compact(json::Json(text));
    switch (provider) {
        case LlmProviderId::OpenAi:
        case LlmProviderId::Mistral: return R"({"choices":[{"message":{"content":)" + quoted + "}}]}";
        case LlmProviderId::Anthropic: return R"({"content":[{"type":"text","text":)" + quoted + "}]}";
        case LlmProviderId::Gemini: return R"({"candidates":[{"content":{"parts":[{"text":)" + quoted + "}]}}]}";
    }
    return {};
}

constexpr LlmProviderId kProviders[] = {LlmProviderId::OpenAi, LlmProviderId::Anthropic, LlmProviderId::Gemini,
                                        LlmProviderId::Mistral};

TEST(LlmComplete, TheAnswerIsTrimmedAndNeverEmpty) {
    testing::LlmFixture f;
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {" \n two words\n\n", "two words"},
        {"a\n\n  b", "a\n\n  b"},
        // Unicode white space: an ideographic space, a no-break space, U+2028.
        {"\u3000\u00A0x\u2028", "x"},
        {" \n \r\n\t", std::nullopt},
        {"", std::nullopt},
    };
    for (LlmProviderId provider : kProviders) {
        SCOPED_TRACE(std::string(provider.name()));
        for (const auto& [text, want] : cases) {
            SCOPED_TRACE(json::dump_compact(json::Json(text)));
            f.fake.reply(FakeReply::json(answer_of(provider, text)));
            const auto got = f.complete(provider, "m");
            if (want) {
                ASSERT_OK(got);
                EXPECT_EQ(*got, *want);
            } else {
                EXPECT_ERROR_TEXT(got, "the model returned no answer");
            }
        }
    }
}

TEST(LlmComplete, FailuresOfTheHttpLayerPassThrough) {
    testing::LlmFixture f;
    const struct {
        FakeReply reply;
        std::string message;
    } cases[] = {
        {FakeReply::json(R"({"error":{"message":"bad key test-key-123"}})", 401), "the API key was rejected"},
        {FakeReply::json(R"({"error":{"message":"slow down"}})", 429), "the provider is busy, try again later"},
        {FakeReply::json(R"({"error":{"message":"no model m for test-key-123"}})", 404),
         "the provider answered 404: no model m for ***"},
        {FakeReply::json(R"({"message":"busy"})", 529), "the provider is overloaded: busy"},
        {FakeReply::text("<html>not json</html>"), ""},
        {FakeReply::json(R"("just a string")"), ""},
        {FakeReply::json("42"), ""},
    };
    for (LlmProviderId provider : kProviders) {
        SCOPED_TRACE(std::string(provider.name()));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.reply.body);
            f.fake.reply(c.reply);
            const auto got = f.complete(provider, "m");
            ASSERT_FALSE(got.has_value());
            if (c.message.empty()) {
                EXPECT_EQ(got.error().kind(), Kind::BadAnswer);
                EXPECT_TRUE(got.error().message().starts_with("the answer could not be read: "))
                    << got.error().message();
            } else {
                EXPECT_EQ(got.error().message(), c.message);
            }
        }
    }
    // One request each, never retried, each with the completion limit.
    const auto requests = f.fake.requests();
    ASSERT_EQ(requests.size(), std::size(kProviders) * std::size(cases));
    for (const auto& r : requests) EXPECT_EQ(r.time_limit, std::chrono::seconds(300));
}

TEST(ModelNameNumbers, DigitsWithOnePlusUpTo32Bits) {
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"5", 5},          {"+5", 5},          {"007", 7},         {"4294967295", 4294967295u},
        {"4294967296", {}}, {"", {}},          {"+", {}},          {"-", {}},
        {"-5", {}},        {"++5", {}},        {"5x", {}},         {" 5", {}},
    };
    for (const auto& [piece, want] : cases) {
        SCOPED_TRACE(std::string(piece));
        EXPECT_EQ(read_u32(piece), want);
    }
}

}  // namespace
}  // namespace kelmor::llm
