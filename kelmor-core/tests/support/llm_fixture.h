// support/llm_fixture.h — language-model calls against the provider fake:
// a client, a key, prompts whose JSON form shows escaping, and a runner for
// tables of answers and what each must give.
#pragma once

#include "ai/llm.h"
#include "support/matchers.h"
#include "support/provider_fake.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelmor::testing {

struct AnswerCase {
    const char* body;
    // The trimmed answer, or nothing when the call must fail with `error`.
    std::optional<std::string_view> text;
    providers::ProviderError::Kind error = providers::ProviderError::Kind::NoAnswer;
};

struct LlmFixture {
    // Escaped in JSON as \" and \n; non-ASCII goes out as it is.
    static constexpr std::string_view kSystem = "Be \"brief\".\nÄ";
    static constexpr std::string_view kUser = "Do it:\n\n<text>\nü\n</text>";

    ProviderFake fake;
    providers::Http http = fake.http();
    secrets::ApiKey key = *secrets::ApiKey::from_text("test-key-123");

    Result<std::string, providers::ProviderError> complete(llm::LlmProviderId provider, std::string_view model,
                                                           std::string_view system = kSystem,
                                                           std::string_view user = kUser) {
        return llm::Llm(http, key, provider).complete(model, system, user);
    }

    // Each body answered in turn; one request per call.
    void expect_answers(llm::LlmProviderId provider, std::span<const AnswerCase> cases) {
        for (const AnswerCase& c : cases) {
            SCOPED_TRACE(c.body);
            const size_t before = fake.request_count();
            fake.reply(FakeReply::json(c.body));
            const auto got = complete(provider, "m");
            EXPECT_EQ(fake.request_count(), before + 1);
            if (c.text) {
                ASSERT_OK(got);
                EXPECT_EQ(*got, *c.text);
            } else {
                ASSERT_FALSE(got.has_value()) << *got;
                EXPECT_EQ(got.error().kind(), c.error) << got.error().message();
            }
        }
    }
};

}  // namespace kelmor::testing
