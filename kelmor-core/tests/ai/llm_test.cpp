/*
 * Checks completion and model listing for four LLM providers against scripted HTTP replies. A test
 * queues a reply on the fixture's fake, makes the call, then compares the result or the error and,
 * in some tests, the requests that the fake recorded. The reply has to be queued before the call
 * that uses it. Tests that look at a request by its index build a fresh fixture for each case;
 * others share one fixture and queue a new reply per call.
 */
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
    // Dumping the text as JSON adds the quotes and escapes, so a text with line breaks stays one
    // valid string inside the hand-written body.
    const std::string quoted = json::dump_compact(json::Json(text));
    switch (provider) {
        case LlmProviderId::OpenAi:
        case LlmProviderId::Mistral: return R"({"choices":[{"message":{"content":)" + quoted + "}}]}";
        case LlmProviderId::Anthropic: return R"({"content":[{"type":"text","text":)" + quoted + "}]}";
        case LlmProviderId::Gemini: return R"({"candidates":[{"content":{"parts":[{"text":)" + quoted + "}]}}]}";
    }
    // A provider without a case above gets an empty body, which is not valid JSON, so a new
    // provider needs its answer shape added to the switch.
    return {};
}

// The completion tests loop over this table, and the expected request count is computed from its
// size, so a provider added here is covered by both once answer_of knows its shape.
constexpr LlmProviderId kProviders[] = {LlmProviderId::OpenAi, LlmProviderId::Anthropic, LlmProviderId::Gemini,
                                        LlmProviderId::Mistral};

// Trimming works on both ends only: the blank line and the two spaces between a and b survive.
// When nothing is left after trimming, the call must fail instead of returning an empty string.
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
            // Shown as JSON so that line breaks and tabs appear as escapes in a failure message.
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
    // The 401 and 429 texts are fixed and drop what the provider said, while 404 and 529 carry its
    // message on, with the key replaced by ***. The 529 body has its message at the top level
    // instead of under "error", and it must still be found.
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
                // Only the kind and the opening words are compared, so the detail after the colon
                // may change without breaking this test.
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
    // Four providers times seven replies make 28 requests; a retry after the 429 or the 529 would
    // push the count above that.
    ASSERT_EQ(requests.size(), std::size(kProviders) * std::size(cases));
    for (const auto& r : requests) EXPECT_EQ(r.time_limit, std::chrono::seconds(300));
}

// Leading zeros and a single plus are accepted, but a sign without digits, a minus, a space or a
// trailing letter is not. 4294967295 is the largest 32-bit value; one more must give no number
// instead of wrapping round to 0.
TEST(ModelNameNumbers, DigitsWithOnePlusUpTo32Bits) {
    // clang-format off
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"5", 5},          {"+5", 5},          {"007", 7},         {"4294967295", 4294967295u},
        {"4294967296", {}}, {"", {}},          {"+", {}},          {"-", {}},
        {"-5", {}},        {"++5", {}},        {"5x", {}},         {" 5", {}},
    };
    // clang-format on
    for (const auto& [piece, want] : cases) {
        SCOPED_TRACE(std::string(piece));
        EXPECT_EQ(read_u32(piece), want);
    }
}

// A model list in the shape OpenAI, Anthropic and Mistral share.
std::string list_of(std::initializer_list<std::string_view> ids) {
    // Starts as an array because a default Json is null, which would turn an empty id list into
    // "data":null.
    json::Json data = json::Json::array();
    // A list of pairs that each begin with a string becomes one object, so each id adds
    // {"id":...,"object":"model"} to the array.
    for (std::string_view id : ids) data.push_back({{"id", id}, {"object", "model"}});
    return json::dump_compact(json::Json{{"data", data}, {"object", "list"}});
}

// Builds a new Llm for each call, so only the fixture carries anything over from one listing to
// the next.
Result<std::vector<std::string>, ProviderError> list(testing::LlmFixture& f, LlmProviderId provider) {
    return Llm(f.http, f.key, provider).models();
}

// Gemini has no row here because its list is made without a request.
TEST(LlmModels, EachListsExactRequest) {
    const struct {
        LlmProviderId provider;
        std::string target;
        testing::FakeHeaders headers;  // in the order given
    } cases[] = {
        {LlmProviderId::OpenAi, "/openai/v1/models", {{"Authorization", "Bearer test-key-123"}}},
        {LlmProviderId::Anthropic,
         "/anthropic/v1/models?limit=100",
         {{"x-api-key", "test-key-123"}, {"anthropic-version", "2026-10-21"}}},
        {LlmProviderId::Mistral, "/mistral/v1/models", {{"Authorization", "Bearer test-key-123"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider.name()));
        // A fresh fixture per case makes the count of one and the index 0 below refer to this
        // provider's request alone.
        testing::LlmFixture f;
        f.fake.reply(FakeReply::json(R"({"data":[]})"));
        ASSERT_OK(list(f, c.provider));
        ASSERT_EQ(f.fake.request_count(), 1u);
        const auto seen = f.fake.request(0);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.client_headers, c.headers);
        EXPECT_EQ(seen.body, "");
        EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
        // Listing has a far shorter limit than a completion, which gets 300 seconds.
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(15));
    }
}

// No reply is queued, since the call must not reach the fake at all.
TEST(LlmModels, GeminiIsAFixedListAndSendsNothing) {
    testing::LlmFixture f;
    const auto got = list(f, LlmProviderId::Gemini);
    ASSERT_OK(got);
    // The fixed list keeps its own order; sorted like the fetched lists, gemini-3.8-flash would
    // come last.
    EXPECT_EQ(*got, (std::vector<std::string>{"gemini-3.8-flash", "gemini-3.5-flash", "gemini-3.5-flash-lite"}));
    EXPECT_EQ(f.fake.request_count(), 0u);
}

TEST(LlmModels, FilteredSortedAndOnlyMistralWithoutDuplicates) {
    // Only an entry whose completion_chat is true may stay. Missing or empty capabilities drop the
    // entry without failing the list. The lower-case voxtral id is dropped although it can chat,
    // while the one with a capital V stays, so that name check respects case. The repeated m-b
    // must come out once.
    const std::string mistral_entries = R"({"data":[)"
                                        R"({"id":"m-b","capabilities":{"completion_chat":true}},)"
                                        R"({"id":"no-capabilities"},)"
                                        R"({"id":"m-a","capabilities":{"completion_chat":true,"audio":true}},)"
                                        R"({"id":"voxtral-small-latest","capabilities":{"completion_chat":true}},)"
                                        R"({"id":"Voxtral-small-latest","capabilities":{"completion_chat":true}},)"
                                        R"({"id":"codestral-embed","capabilities":{"completion_chat":false}},)"
                                        R"({"id":"m-empty-capabilities","capabilities":{}},)"
                                        R"({"id":"m-b","capabilities":{"completion_chat":true}}]})";
    // clang-format off
    const struct {
        LlmProviderId provider;
        // In the OpenAI row, "pro" counts only as a whole part of the name: gpt-5-pro and its
        // dated form go, gpt-5-proof stays. An id has to begin with a known family, so pro-gpt-5
        // goes too.
        std::string answer;
        // The order is by byte value, which puts capitals first: GPT-5 before gpt-4.1, and Voxtral
        // before m-a. The doubled gpt-5 and claude-haiku-4-5 stay doubled. The Anthropic row loses
        // "claude" without a hyphen and "Claude-sonnet-5-5" with its capital.
        std::vector<std::string> want;
    } cases[] = {
        {LlmProviderId::OpenAi,
         list_of({"gpt-5", "GPT-5", "gpt-4.1", "gpt-4o-mini-tts", "gpt-realtime", "gpt-image-1", "gpt-4o-audio-preview",
                  "gpt-5-search-api", "gpt-3.5-turbo-instruct", "omni-moderation-latest", "gpt-5-pro",
                  "gpt-5-pro-2025-10-06", "gpt-5-proof", "o3-mini", "o4", "gpt-5-codex", "text-embedding-3-large",
                  "whisper-1", "gpt-4o-transcribe", "pro-gpt-5", "gpt-5", "dall-e-3"}),
         {"GPT-5", "gpt-4.1", "gpt-5", "gpt-5", "gpt-5-proof", "o3-mini", "o4"}},
        {LlmProviderId::Anthropic,
         list_of({"claude-sonnet-5-5", "Claude-sonnet-5-5", "claude", "claude-haiku-4-5", "claude-haiku-4-5"}),
         {"claude-haiku-4-5", "claude-haiku-4-5", "claude-sonnet-5-5"}},
        {LlmProviderId::Mistral, mistral_entries, {"Voxtral-small-latest", "m-a", "m-b"}},
        {LlmProviderId::Mistral, R"({"data":[]})", {}},
        {LlmProviderId::OpenAi, list_of({"dall-e-3", "tts-1"}), {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider.name()) + " " + c.answer);
        testing::LlmFixture f;
        f.fake.reply(FakeReply::json(c.answer));
        const auto got = list(f, c.provider);
        ASSERT_OK(got);
        EXPECT_EQ(*got, c.want);
    }
}

// One bad entry spoils the whole list: the second case has a good gpt-5 ahead of an entry without
// an id, and still no names are returned. A member that is present but null or of the wrong type
// is an error, whereas the filter test above accepts missing capabilities. A repeated "data"
// member is refused as well.
TEST(LlmModels, AnUnreadableListFailsWhole) {
    const struct {
        LlmProviderId provider;
        const char* answer;
        std::string_view names;  // what the reader's text must mention
    } cases[] = {
        {LlmProviderId::OpenAi, R"({"object":"list"})", "struct ModelList"},
        {LlmProviderId::OpenAi, R"({"data":[{"id":"gpt-5"},{"object":"model"}]})", "struct ModelEntry"},
        {LlmProviderId::OpenAi, R"({"data":null})", "struct ModelList"},
        {LlmProviderId::OpenAi, R"({"data":[{"id":"gpt-5"}],"data":[]})", "data"},
        {LlmProviderId::Anthropic, R"({"data":[{"id":7}]})", "struct ModelEntry"},
        {LlmProviderId::Anthropic, R"({"data":[]} x)", ""},
        {LlmProviderId::Mistral, R"({"data":[{"id":"m","capabilities":null}]})", "struct Capabilities"},
        {LlmProviderId::Mistral, R"({"data":[{"id":"m","capabilities":{"completion_chat":null}}]})",
         "struct Capabilities"},
        {LlmProviderId::Mistral, R"({"data":[{"id":"m","capabilities":{"completion_chat":"yes"}}]})",
         "struct Capabilities"},
        {LlmProviderId::Mistral, R"({"data":[{"capabilities":{"completion_chat":true}}]})", "struct ModelEntry"},
        {LlmProviderId::Mistral, R"([])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider.name()) + " " + c.answer);
        testing::LlmFixture f;
        f.fake.reply(FakeReply::json(c.answer));
        const auto got = list(f, c.provider);
        ASSERT_FALSE(got.has_value()) << got->size();
        EXPECT_EQ(got.error().kind(), Kind::BadAnswer) << got.error().message();
        EXPECT_NE(got.error().message().find(c.names), std::string::npos) << got.error().message();
    }
}

TEST(LlmModels, FailuresOfTheHttpLayerPassThroughMasked) {
    testing::LlmFixture f;
    // Gemini is left out because it sends no request and would leave the queued replies to the
    // next provider.
    for (LlmProviderId provider : {LlmProviderId::OpenAi, LlmProviderId::Anthropic, LlmProviderId::Mistral}) {
        SCOPED_TRACE(std::string(provider.name()));
        f.fake.reply(FakeReply::json(R"({"error":{"message":"key test-key-123 cannot list"}})", 403));
        EXPECT_ERROR_TEXT(list(f, provider), "the API key may not use this service: key *** cannot list");
        FakeReply cut_reply = FakeReply::json(list_of({"gpt-5", "claude-x", "m"}));
        // The body itself is a well-formed list, so the error must come from the broken transfer
        // and be of kind Network, not BadAnswer.
        cut_reply.cut_after = 10;
        f.fake.reply(cut_reply);
        const auto cut = list(f, provider);
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error().kind(), Kind::Network) << cut.error().message();
    }
}

}  // namespace
}  // namespace kelmor::llm
