/*
 * Tests the common entry point for the speech providers against a fake server: transcription,
 * speaker turns, key checks and model lists. Each test sets the fake's replies, calls Stt, and
 * then checks the result together with the requests the fake recorded. The request count matters
 * as much as the result, because several calls must be settled without any traffic.
 */
#include "stt/stt.h"

#include "base/base64.h"
#include "support/connect_proxy.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

namespace kelmor::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

TEST(Stt, WaitsAreFiveTwentyFortySecondsUnlessGiven) {
    testing::ProviderFake fake;
    EXPECT_EQ(Stt(fake.http()).waits(), (Waits{5s, 20s, 40s}));
    EXPECT_EQ(Stt(fake.http(), Waits{1ms, 2ms, 3ms}).waits(), (Waits{1ms, 2ms, 3ms}));
}

// The call succeeds with an empty optional, which tells a provider that cannot separate speakers
// from one that heard nobody. The count at the end shows that this is decided before anything is
// sent.
TEST(Stt, ProvidersWithoutSpeakerSeparationSendNothing) {
    testing::ProviderFake fake;
    testing::SttRequestFixture f;
    const Stt stt(fake.http());
    for (SttProviderId provider : {SttProviderId::OpenAi, SttProviderId::Gemini, SttProviderId::Google}) {
        SCOPED_TRACE(provider.name());
        auto r = stt.transcribe_speakers(provider, f.request(), f.key);
        ASSERT_OK(r);
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

// For providers that do separate speakers, a blank answer gives a list that is present but empty,
// unlike the empty optional above. The text is trimmed to nothing and is not an error.
TEST(Stt, BlankAnswersAreEmptyTextsAndEmptyTurnLists) {
    testing::ProviderFake fake;
    testing::SttRequestFixture f;
    const Stt stt(fake.http());
    fake.answer([](const auto&) { return FakeReply::json(R"({"text":" \n "})"); });
    for (SttProviderId provider : {SttProviderId::Mistral, SttProviderId::ElevenLabs}) {
        SCOPED_TRACE(provider.name());
        auto text = stt.transcribe(provider, f.request(), f.key);
        ASSERT_OK(text);
        EXPECT_EQ(*text, "");
        auto turns = stt.transcribe_speakers(provider, f.request(), f.key);
        ASSERT_OK(turns);
        ASSERT_TRUE(turns->has_value());
        EXPECT_TRUE((*turns)->empty());
    }
}

// OpenAI's text keeps its outer spaces; the other four come back trimmed. One fake serves all five
// by the prefix of the path.
TEST(Stt, WhichProvidersTrimTheirText) {
    testing::ProviderFake fake;
    fake.answer([](const testing::FakeRequest& r) {
        const std::pair<const char*, const char*> bodies[] = {
            {"/openai/", R"({"text":" open "})"},
            {"/mistral/", R"({"text":" mis "})"},
            {"/elevenlabs/", R"({"text":" el "})"},
            {"/google-speech/", R"({"results":[{"alternatives":[{"transcript":" goo "}]}]})"},
            {"/gemini/", R"({"candidates":[{"content":{"parts":[{"text":" gem "}]}}]})"},
        };
        for (const auto& [prefix, body] : bodies)
            if (r.path.starts_with(prefix)) return FakeReply::json(body);
        // A request to an unexpected path fails with 404, so it cannot pass by accident.
        return FakeReply::text("unknown", 404);
    });
    testing::SttRequestFixture f;
    const Stt stt(fake.http());
    const std::pair<SttProviderId, const char*> cases[] = {
        {SttProviderId::OpenAi, " open "}, {SttProviderId::Mistral, "mis"}, {SttProviderId::ElevenLabs, "el"},
        {SttProviderId::Google, "goo"},    {SttProviderId::Gemini, "gem"},
    };
    for (const auto& [provider, want] : cases) {
        SCOPED_TRACE(provider.name());
        auto text = stt.transcribe(provider, f.request(), f.key);
        ASSERT_OK(text);
        EXPECT_EQ(*text, want);
    }
    // Five calls and five requests: no provider sent a second one.
    EXPECT_EQ(fake.request_count(), 5u);
}

// Every provider's request carries a part of held samples as the float
// round trip would: -32768 as -32767, in a multipart file or in Base64.
TEST(Stt, HeldSamplesReachEveryProviderWithMinAsTheNextValue) {
    std::vector<uint8_t> head(44, 'h');
    // 200002 bytes are 100001 samples of 16 bits.
    std::vector<uint8_t> pcm(200002, 0x22);
    // Writes -32768, low byte first, as 00 80. The step is even, so each write starts on a sample.
    // After the 44-byte head the offsets leave remainders 2, 1 and 0 when divided by 3, so the
    // changed samples meet every position in a Base64 group.
    for (size_t at = 0; at < pcm.size(); at += 3998) pcm[at + 1] = 0x80, pcm[at] = 0x00;
    auto owner = std::make_shared<const std::vector<uint8_t>>(pcm);
    std::string want(head.begin(), head.end());
    for (size_t i = 0; i < pcm.size(); i += 2) {
        // Only the low byte differs: 00 80 becomes 01 80, which is -32767. The head is expected
        // unchanged.
        want.push_back(static_cast<char>(pcm[i] == 0x00 && pcm[i + 1] == 0x80 ? 0x01 : pcm[i]));
        want.push_back(static_cast<char>(pcm[i + 1]));
    }
    // The audio as sent: a multipart file, or the Base64 after a JSON member.
    // clang-format off
    const struct {
        SttProviderId provider;
        std::string_view member;  // empty: multipart
    } cases[] = {
        {SttProviderId::Mistral, ""}, {SttProviderId::OpenAi, ""},        {SttProviderId::ElevenLabs, ""},
        {SttProviderId::Google, "\"content\":\""}, {SttProviderId::Gemini, "\"data\":\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.name());
        testing::ProviderFake fake;
        fake.reply(FakeReply::json("{}"));
        testing::SttRequestFixture f;
        f.model = "m";
        SttRequest request = f.request();
        request.head = head;
        request.audio = *owner;
        request.owner = owner;
        request.min_as_next = true;
        (void)Stt(fake.http()).transcribe(c.provider, request, f.key);
        // The transcription result is ignored, because "{}" need not be a usable answer; only the
        // one request counts.
        ASSERT_EQ(fake.request_count(), 1u);
        const auto seen = fake.request(0);
        // The announced length has to match the bytes that arrived, head and changed samples
        // included.
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
        std::string sent;
        if (c.member.empty()) {
            for (const auto& [name, value] : seen.fields())
                if (name == "file") sent = value;
        } else {
            // Searches the raw body instead of parsing it. Base64 contains no quote character, so
            // the next quote ends the value.
            const size_t at = seen.body.find(c.member);
            ASSERT_NE(at, std::string::npos);
            const size_t from = at + c.member.size();
            const auto decoded = base64::decode(seen.body.substr(from, seen.body.find('"', from) - from));
            ASSERT_TRUE(decoded);
            sent.assign(decoded->begin(), decoded->end());
        }
        // Compares with == so that a failure prints the size and not some 200 kB of binary data.
        EXPECT_TRUE(sent == want) << sent.size() << " bytes";
    }
}

// A key check is a GET of the provider's model list with a limit of 15 s and no body. The key must
// travel in its own provider's header and in none of the other key headers.
TEST(SttKeyCheck, EachGroupsRequest) {
    testing::ProviderFake fake;
    fake.answer([](const auto&) { return FakeReply::json(R"({"data":[]})"); });
    const Stt stt(fake.http());
    const auto key = *secrets::ApiKey::from_text("k-1");
    struct Case {
        secrets::KeyGroup group;
        const char* path;
        testing::FakeHeaders headers;
    };
    // clang-format off
    const Case cases[] = {
        {secrets::KeyGroup::OpenAi, "/openai/v1/models", {{"Authorization", "Bearer k-1"}}},
        {secrets::KeyGroup::Google, "/gemini/v1beta/models", {{"x-goog-api-key", "k-1"}}},
        {secrets::KeyGroup::Mistral, "/mistral/v1/models", {{"Authorization", "Bearer k-1"}}},
        {secrets::KeyGroup::ElevenLabs, "/elevenlabs/v1/models", {{"xi-api-key", "k-1"}}},
        {secrets::KeyGroup::Anthropic, "/anthropic/v1/models", {{"x-api-key", "k-1"}, {"anthropic-version", "2026-10-21"}}},
    };
    // clang-format on
    size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(stt.validate_key(c.group, key), keys::KeyStatus::valid());
        // One fake records the whole loop, so the index follows the rows and relies on one request
        // for each check.
        const auto seen = fake.request(i++);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, c.path);
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(15));
        EXPECT_EQ(seen.body, "");
        for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
        for (const char* other : {"Authorization", "x-goog-api-key", "xi-api-key", "x-api-key"}) {
            // Skips the headers this row expects, which were compared above; the other key headers
            // must be absent.
            bool expected = false;
            for (const auto& h : c.headers) expected = expected || h.first == other;
            if (!expected) {
                EXPECT_EQ(seen.header(other), std::nullopt) << other;
            }
        }
    }
}

// Any successful status makes the key valid, even when the body is not JSON. A 400 that names
// API_KEY_INVALID is treated like a 401. A 403 becomes "restricted", and the key is replaced by
// *** in the reason, since the provider's message may repeat it.
TEST(SttKeyCheck, OutcomesAndTheirJson) {
    testing::ProviderFake fake;
    // The limit of 200 ms lies well below the slow reply's delay of 1 s, so that row times out
    // quickly.
    const Stt stt(fake.http(), kRetryWaits, 200ms);
    const auto key = *secrets::ApiKey::from_text("k-1");
    auto slow = FakeReply::json("{}");
    slow.delay = 1s;
    const std::pair<FakeReply, std::string> cases[] = {
        {FakeReply::text("not json at all"), R"({"status":"valid"})"},
        {FakeReply::json("{}", 401), R"({"status":"invalid"})"},
        {FakeReply::json(R"({"error":{"message":"API_KEY_INVALID"}})", 400), R"({"status":"invalid"})"},
        {FakeReply::json(R"({"error":{"message":"k-1 may not list models"}})", 403),
         R"({"status":"restricted","reason":"*** may not list models"})"},
        // Unchecked carries the failure's code, so the page can word it.
        {FakeReply::json("{}", 429),
         R"({"status":"unchecked","reason":"the provider is busy, try again later","code":"rateLimited"})"},
        {slow, R"({"status":"unchecked","reason":"the provider did not answer in time","code":"timeout"})"},
    };
    for (const auto& [reply, want] : cases) {
        SCOPED_TRACE(want);
        fake.reply(reply);
        EXPECT_EQ(json::dump_compact(stt.validate_key(secrets::KeyGroup::Mistral, key).to_json()), want);
    }
    // A key that cannot be sent in a header is invalid; nothing is sent.
    const size_t sent = fake.request_count();
    // The literal is split because a hex escape takes in all hex digits that follow: written
    // together, the final 1 would become part of the escape. The key text itself is accepted here,
    // and only the check finds it unsendable.
    const auto unsendable = *secrets::ApiKey::from_text("k\x01"
                                                        "1");
    EXPECT_EQ(json::dump_compact(stt.validate_key(secrets::KeyGroup::Mistral, unsendable).to_json()),
              R"({"status":"invalid"})");
    EXPECT_EQ(fake.request_count(), sent);
}

// The provider's 401 arrives through a tunnel and must still count as an invalid key, not as a
// connection failure. The proxy environment is set before the client is built.
TEST(SttKeyCheck, BehindAProxyARefusedKeyIsInvalid) {
    testing::ProviderFake fake(testing::ProviderFake::Tls::on);
    testing::ConnectProxy proxy;
    const testing::ScopedProxyEnvironment environment(proxy);
    const Stt stt(fake.http());
    fake.reply(FakeReply::json("{}", 401));
    const auto key = *secrets::ApiKey::from_text("k-1");
    EXPECT_EQ(json::dump_compact(stt.validate_key(secrets::KeyGroup::Mistral, key).to_json()),
              R"({"status":"invalid"})");
    EXPECT_EQ(fake.request_count(), 1u);
    // One tunnel shows that the request did go through the proxy.
    EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST(SttModels, ListsFilteredSortedAndFixed) {
    testing::ProviderFake fake;
    const Stt stt(fake.http());
    const auto key = *secrets::ApiKey::from_text("k-1");
    fake.reply(FakeReply::json(R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"whisper-1","owned_by":"x"},
        {"id":"gpt-4o-transcribe"},{"id":"gpt-realtime-transcribe"},{"id":"whisper-1"},{"id":"Whisper-Z"}]})"));
    auto openai = stt.models(SttProviderId::OpenAi, key);
    ASSERT_OK(openai);
    // Chat and realtime models are filtered out. Sorting goes by bytes, so the capital W comes
    // first, and the repeated whisper-1 stays twice.
    EXPECT_EQ(*openai, (std::vector<std::string>{"Whisper-Z", "gpt-4o-transcribe", "whisper-1", "whisper-1"}));
    EXPECT_EQ(fake.request(0).target, "/openai/v1/models");
    EXPECT_EQ(fake.request(0).time_limit, std::chrono::seconds(15));
    EXPECT_EQ(fake.request(0).header("Authorization"), "Bearer k-1");

    fake.reply(FakeReply::json(R"({"data":[{"id":"voxtral-mini-transcribe-2507"},{"id":"voxtral-mini-latest"},
        {"id":"mistral-large-latest"},{"id":"voxtral-mini-latest"},{"id":"voxtral-mini-transcribe-realtime-2602"}]})"));
    auto mistral = stt.models(SttProviderId::Mistral, key);
    ASSERT_OK(mistral);
    // Mistral's list, in contrast, drops the repeated name. The filter follows the batch model
    // rule, which refuses the realtime entry.
    EXPECT_EQ(*mistral, (std::vector<std::string>{"voxtral-mini-latest", "voxtral-mini-transcribe-2507"}));
    EXPECT_EQ(fake.request(1).target, "/mistral/v1/models");

    // A list that cannot be read is an error and not an empty list, and the message names the
    // struct and, if absent, the member.
    const std::pair<const char*, const char*> unreadable[] = {
        {R"({"models":[]})", "missing member \"data\" in struct ModelList"},
        {R"({"data":[{"name":"x"}]})", "missing member \"id\" in struct ModelEntry"},
        {R"({"data":[{"id":7}]})", "struct ModelEntry"},
    };
    for (const auto& [body, names] : unreadable) {
        SCOPED_TRACE(body);
        fake.reply(FakeReply::json(body));
        testing::expect_bad_answer(stt.models(SttProviderId::Mistral, key), names);
    }
    fake.reply(FakeReply::json("{}", 401));
    EXPECT_ERROR_TEXT(stt.models(SttProviderId::OpenAi, key), "the API key was rejected");

    // The remaining three providers have fixed lists that need no request, so the count must stand
    // still.
    const size_t before = fake.request_count();
    EXPECT_EQ(*stt.models(SttProviderId::Gemini, key),
              (std::vector<std::string>{"gemini-3.5-flash-lite", "gemini-3.8-flash"}));
    EXPECT_EQ(*stt.models(SttProviderId::Google, key), (std::vector<std::string>{"latest_long", "latest_short"}));
    EXPECT_EQ(*stt.models(SttProviderId::ElevenLabs, key), (std::vector<std::string>{"scribe_v2"}));
    EXPECT_EQ(fake.request_count(), before);
}

}  // namespace
}  // namespace kelmor::providers
