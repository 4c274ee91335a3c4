/*
 * Checks how a provider is chosen from stored or typed text and which model name it then uses.
 * Reading from a string is strict and reports the bad name, while reading from JSON falls back to
 * Mistral. Stored model names go through a similar fallback, with a rule that differs by provider.
 */
#include "stt/provider_id.h"

#include "stt/gemini.h"
#include "stt/mistral.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

namespace kelmor::providers {
namespace {

using json::Json;

TEST(SttProviderId, FromStrIsExact) {
    // Walks the name table itself, so an entry added there is tested for the round trip from name
    // to provider and back.
    for (const auto& [p, name] : SttProviderId::kNames) {
        SCOPED_TRACE(std::string(name));
        auto got = SttProviderId::from_str(name);
        ASSERT_OK(got);
        EXPECT_EQ(*got, p);
        EXPECT_EQ(got->name(), name);
    }
    EXPECT_EQ(SttProviderId(SttProviderId::ElevenLabs).name(), "elevenlabs");
    // Neither case nor surrounding spaces are forgiven. The message quotes the input with its
    // quotes, backslashes and line breaks escaped, so it stays on one line.
    EXPECT_ERROR_TEXT(SttProviderId::from_str("Mistral"), "unknown provider \"Mistral\"");
    EXPECT_ERROR_TEXT(SttProviderId::from_str(" mistral"), "unknown provider \" mistral\"");
    EXPECT_ERROR_TEXT(SttProviderId::from_str(""), "unknown provider \"\"");
    EXPECT_ERROR_TEXT(SttProviderId::from_str("a\"b\\c\n"), "unknown provider \"a\\\"b\\\\c\\n\"");
}

// Unknown names, null, numbers and objects give Mistral instead of an error. Numbers are not taken
// as enum values either: both 0 and 3 give the fallback.
TEST(SttProviderId, ReadingFromJsonFallsBackToMistral) {
    // clang-format off
    const std::pair<Json, SttProviderId> cases[] = {
        {"elevenlabs", SttProviderId::ElevenLabs}, {"openai", SttProviderId::OpenAi},
        {"google", SttProviderId::Google},         {"gemini", SttProviderId::Gemini},
        {"ElevenLabs", SttProviderId::Mistral},    {"OpenAI", SttProviderId::Mistral},
        {"", SttProviderId::Mistral},              {nullptr, SttProviderId::Mistral},
        {3, SttProviderId::Mistral},               {0, SttProviderId::Mistral},
        {Json{{"openai", nullptr}}, SttProviderId::Mistral},
    };
    // clang-format on
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(SttProviderId::from_json(value), want);
    }
    // A default-constructed id equals the JSON fallback, so an absent setting and an unreadable
    // one can be treated alike.
    EXPECT_EQ(SttProviderId(), SttProviderId::Mistral);
}

// OpenAI replaces only the empty name and keeps even a single space. Gemini, Google and ElevenLabs
// keep names that match exactly in case and otherwise use their default. Mistral ignores case when
// it matches, yet returns the name as it was stored.
TEST(SttProviderId, UsableModel) {
    const struct {
        SttProviderId provider;
        const char* stored;
        const char* want;
    } cases[] = {
        {SttProviderId::OpenAi, "", "gpt-transcribe"},
        {SttProviderId::OpenAi, " ", " "},
        {SttProviderId::OpenAi, "my-model", "my-model"},
        {SttProviderId::Gemini, "gemini-3.8-flash", "gemini-3.8-flash"},
        {SttProviderId::Gemini, "gemini-3.5-flash-lite", "gemini-3.5-flash-lite"},
        {SttProviderId::Gemini, "Gemini-3.8-Flash", "gemini-3.5-flash-lite"},
        {SttProviderId::Gemini, "gemini-3.8-pro", "gemini-3.5-flash-lite"},
        {SttProviderId::Mistral, "voxtral-mini-latest", "voxtral-mini-latest"},
        {SttProviderId::Mistral, "Voxtral-Mini-Transcribe-2507", "Voxtral-Mini-Transcribe-2507"},
        {SttProviderId::Mistral, "VOXTRAL-MINI-LATEST", "VOXTRAL-MINI-LATEST"},
        {SttProviderId::Mistral, "voxtral-mini-2507", "voxtral-mini-latest"},
        {SttProviderId::Mistral, "voxtral-small-latest", "voxtral-mini-latest"},
        {SttProviderId::Mistral, "voxtral-mini-transcribe-realtime-2602", "voxtral-mini-latest"},
        {SttProviderId::Mistral, "mistral-small-latest", "voxtral-mini-latest"},
        {SttProviderId::Mistral, "", "voxtral-mini-latest"},
        {SttProviderId::Google, "latest_short", "latest_short"},
        {SttProviderId::Google, "latest_long", "latest_long"},
        {SttProviderId::Google, "LATEST_SHORT", "latest_long"},
        {SttProviderId::Google, "default", "latest_long"},
        {SttProviderId::ElevenLabs, "scribe_v2", "scribe_v2"},
        {SttProviderId::ElevenLabs, "scribe_v1", "scribe_v2"},
        {SttProviderId::ElevenLabs, "", "scribe_v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider.name()) + " '" + c.stored + "'");
        EXPECT_EQ(c.provider.usable_model(c.stored), c.want);
    }
    // The free function must agree with the method above, including the default for an empty name.
    EXPECT_EQ(gemini::usable_model("gemini-3.8-flash"), "gemini-3.8-flash");
    EXPECT_EQ(gemini::usable_model(""), "gemini-3.5-flash-lite");
}

// A name passes if it is voxtral-mini-latest as a whole, or if it contains both "voxtral" and
// "transcribe" but not "realtime". So "xvoxtraltranscribe" passes, while "voxtral-mini-latest-2"
// does not.
TEST(MistralModels, BatchModelRule) {
    const std::pair<const char*, bool> cases[] = {
        {"voxtral-mini-latest", true},
        {"voxtral-mini-transcribe-2507", true},
        {"Voxtral-Mini-Transcribe-2507", true},
        {"xvoxtraltranscribe", true},
        {"voxtral-mini-latest-2", false},
        {"voxtral-mini-2507", false},
        {"voxtral-transcribe-REALTIME", false},
        {"transcribe", false},
        {"", false},
    };
    for (const auto& [model, want] : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(mistral::is_batch_model(model), want);
    }
}

}  // namespace
}  // namespace kelmor::providers
