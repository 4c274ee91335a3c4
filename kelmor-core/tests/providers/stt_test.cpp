/*
 * Checks the speech-to-text front end against a fake provider. A speaker transcription has three
 * outcomes to keep apart: an error, success without a list where the provider cannot separate
 * speakers, and success with an empty list where nothing was said.
 */
#include "providers/stt.h"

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

TEST(Stt, ProvidersWithoutSpeakerSeparationSendNothing) {
    testing::ProviderFake fake;
    testing::SttRequestFixture f;
    const Stt stt(fake.http());
    for (SttProviderId provider : {SttProviderId::OpenAi, SttProviderId::Gemini, SttProviderId::Google}) {
        SCOPED_TRACE(provider.name());
        auto r = stt.transcribe_speakers(provider, f.request(), f.key);
        ASSERT_OK(r);
        // The call succeeds, but the optional inside is empty, and no request was spent on finding
        // out.
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(Stt, BlankAnswersAreEmptyTextsAndEmptyTurnLists) {
    testing::ProviderFake fake;
    testing::SttRequestFixture f;
    const Stt stt(fake.http());
    // Answers the requests of both providers and both calls. The text is white space only, so it
    // is trimmed to nothing and yields no turn.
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

}  // namespace
}  // namespace kelmor::providers
