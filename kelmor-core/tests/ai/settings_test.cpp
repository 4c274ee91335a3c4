/*
 * Checks how the assistant's settings are read from JSON, filled with defaults and written back.
 * Stored values are read leniently: a member of the wrong type or with an unknown value falls back
 * to its default, and the rest of the section is still used. Parsing a provider name from a string
 * is the strict counterpart and reports an error.
 */
#include "ai/settings.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

namespace kelmor::assistant {
namespace {

using json::Json;
using llm::LlmProviderId;

// Json::parse throws on malformed text, so callers must pass valid JSON; the leniency under test
// concerns wrong types and values, not syntax.
AiSettings read(const char* text) { return settings::readable_section<AiSettings>(Json::parse(text)); }

TEST(LlmProviderId, StrictAndLenientReading) {
    // Walks the name table in both directions, so each name must parse to its provider and that
    // provider must give the same name back.
    for (const auto& [p, name] : LlmProviderId::kNames) {
        SCOPED_TRACE(std::string(name));
        auto got = LlmProviderId::from_str(name);
        ASSERT_OK(got);
        EXPECT_EQ(*got, p);
        EXPECT_EQ(got->name(), name);
    }
    EXPECT_ERROR_TEXT(LlmProviderId::from_str("google"), "unknown provider \"google\"");
    EXPECT_ERROR_TEXT(LlmProviderId::from_str("OpenAI"), "unknown provider \"OpenAI\"");

    // Whatever is not an exact name becomes Mistral, the default. Neither case nor white space is
    // adjusted, so "OPENAI" and " openai" fall back too.
    const std::pair<Json, LlmProviderId> cases[] = {
        {"anthropic", LlmProviderId::Anthropic}, {"gemini", LlmProviderId::Gemini},
        {"openai", LlmProviderId::OpenAi},       {"OPENAI", LlmProviderId::Mistral},
        {" openai", LlmProviderId::Mistral},     {"google", LlmProviderId::Mistral},
        {"elevenlabs", LlmProviderId::Mistral},  {1, LlmProviderId::Mistral},
        {nullptr, LlmProviderId::Mistral},       {Json::object(), LlmProviderId::Mistral},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(LlmProviderId::from_json(value), want);
    }
}

TEST(AiSettings, MembersReadLeniently) {
    EXPECT_EQ(read(R"({})"), AiSettings{});
    for (const char* not_object : {"null", "[1]", "\"x\"", "5", "true"}) EXPECT_EQ(read(not_object), AiSettings{});

    const AiSettings got = read(R"({"provider": "gemini", "extra": 1,
        "models": {"openai": 5, "mistral": "m-large", "Custom": ""}, "responseLanguage": "es"})");
    EXPECT_EQ(got.provider, LlmProviderId::Gemini);
    // The number under "openai" is dropped on its own, while the unknown key "Custom" is kept even
    // with an empty value.
    EXPECT_EQ(got.models, (settings::StringMap{{"Custom", ""}, {"mistral", "m-large"}}));
    EXPECT_EQ(got.response_language, actions::ResponseLanguage::Es);
    EXPECT_TRUE(got.auto_summary);
    // With its entry dropped, OpenAI counts as unset and gets the default model.
    EXPECT_EQ(got.model(LlmProviderId::OpenAi), "gpt-6-luna");
    EXPECT_EQ(got.model(LlmProviderId::Mistral), "m-large");
    // "extra" is not written back, and the models come out in key order, not in the order they
    // were read.
    EXPECT_EQ(
        json::dump_compact(got.to_json()),
        R"({"provider":"gemini","models":{"Custom":"","mistral":"m-large"},"responseLanguage":"es","autoSummary":true})");
}

TEST(AiSettings, ResponseLanguageAndAutoSummary) {
    const std::pair<Json, actions::ResponseLanguage> languages[] = {
        {"auto", actions::ResponseLanguage::Auto}, {"EN", actions::ResponseLanguage::Auto},
        {"fr", actions::ResponseLanguage::Auto},   {"German", actions::ResponseLanguage::Auto},
        {2, actions::ResponseLanguage::Auto},      {nullptr, actions::ResponseLanguage::Auto},
        {"es", actions::ResponseLanguage::Es},     {"de", actions::ResponseLanguage::De},
        {"en", actions::ResponseLanguage::En},
    };
    for (const auto& [value, want] : languages) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(actions::ResponseLanguage::from_json(value), want);
    }

    // Only a real JSON false switches the flag off; 0, null and the string "false" leave it on.
    const std::pair<Json, bool> flags[] = {
        {false, false}, {true, true}, {"false", true}, {0, true}, {nullptr, true}, {Json::object(), true},
    };
    for (const auto& [value, want] : flags) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(readable_flag_on(value), want);
    }
    EXPECT_FALSE(read(R"({"autoSummary": false})").auto_summary);
}

TEST(AiSettings, ModelFallsBackOnlyWhenUnsetOrEmpty) {
    AiSettings ai;
    ai.models = {{"openai", ""}, {"anthropic", " "}, {"google", "g-model"}};
    EXPECT_EQ(ai.model(LlmProviderId::OpenAi), "gpt-6-luna");
    // A single space is not empty, so it is returned as it stands, without trimming.
    EXPECT_EQ(ai.model(LlmProviderId::Anthropic), " ");
    EXPECT_EQ(ai.model(LlmProviderId::Gemini), "gemini-3.8-flash");  // "google" is not Gemini
    EXPECT_EQ(ai.model(LlmProviderId::Mistral), "mistral-small-latest");
}

TEST(AiSettings, DefaultWritesAndReadsBack) {
    const AiSettings def;
    EXPECT_EQ(json::dump_compact(def.to_json()),
              R"({"provider":"mistral","models":{},"responseLanguage":"auto","autoSummary":true})");
    // Reading the written default must give an equal object, so saving untouched settings changes
    // nothing.
    EXPECT_EQ(read(json::dump_compact(def.to_json()).c_str()), def);
}

}  // namespace
}  // namespace kelmor::assistant
