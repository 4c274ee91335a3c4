/*
 * Checks how stored speech settings turn into usable values: the provider name, the voice per
 * provider and the speaking speed. Reading is lenient, so an unusable value becomes a default
 * instead of an error, while the strict name lookup reports what it refuses. The tests go from
 * single values up to a whole section, then write a section out and read it back.
 */
#include "readaloud/settings.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelmor::reader {
namespace {

using json::Json;
using tts::TtsProviderId;

SpeechSettings read(const std::string& text) { return settings::readable_section<SpeechSettings>(Json::parse(text)); }

TEST(TtsProviderId, StrictAndLenientReading) {
    for (const auto& [p, name] : TtsProviderId::kNames) {
        SCOPED_TRACE(std::string(name));
        auto got = TtsProviderId::from_str(name);
        ASSERT_OK(got);
        EXPECT_EQ(*got, p);
        EXPECT_EQ(got->name(), name);
    }
    EXPECT_ERROR_TEXT(TtsProviderId::from_str("anthropic"), "unknown provider \"anthropic\"");

    // Lenient reading matches the exact spelling, so "Google" with a capital gives Mistral, as do
    // an unknown name, a boolean and an array.
    const std::pair<Json, TtsProviderId> cases[] = {
        {"elevenlabs", TtsProviderId::ElevenLabs}, {"google", TtsProviderId::Google},
        {"gemini", TtsProviderId::Gemini},         {"openai", TtsProviderId::OpenAi},
        {"anthropic", TtsProviderId::Mistral},     {"Google", TtsProviderId::Mistral},
        {false, TtsProviderId::Mistral},           {Json::array(), TtsProviderId::Mistral},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(TtsProviderId::from_json(value), want);
    }
}

// The order matters at both ends of the float range. As a double, 1e39 would be cut to 4.0, but
// narrowed first it is infinite and gives 1.0. Likewise 1e-50 becomes zero and gives 1.0, while
// 1e-40 stays positive and is raised to 0.25.
TEST(ReadableSpeed, NarrowsThenLimits) {
    // clang-format off
    const struct {
        Json value;
        float want;
    } cases[] = {
        {2.5, 2.5f},   {1.25, 1.25f},  {0.1, 0.25f},   {10, 4.0f},    {5, 4.0f},
        {0, 1.0f},     {-1, 1.0f},     {-0.5, 1.0f},   {-0.0, 1.0f},  {"2", 1.0f},
        {"NaN", 1.0f}, {nullptr, 1.0f}, {true, 1.0f},  {Json::array({2}), 1.0f},
        {1e39, 1.0f},   // beyond float: infinite, so 1.0 and not 4.0
        {-1e39, 1.0f},
        {1e-50, 1.0f},  // narrows to zero
        {1e-40, 0.25f},  // a positive subnormal float
        {std::nan(""), 1.0f},
        {HUGE_VAL, 1.0f},
        {3.4028235e38, 4.0f},  // rounds to FLT_MAX, still finite
        {18446744073709551615ull, 4.0f},
        {0.3, 0.3f},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(readable_speed(c.value), c.want);
    }
    // The edge of the float range: below half a step past FLT_MAX stays finite.
    EXPECT_EQ(readable_speed(0x1.fffffefffffffp127), 4.0f);
    // Exactly half a step past FLT_MAX: the tie rounds to even, which here is infinity, so the
    // speed falls back to 1.0.
    EXPECT_EQ(readable_speed(0x1.ffffffp127), 1.0f);
}

TEST(SpeechSettings, MembersReadLeniently) {
    EXPECT_EQ(read("{}"), SpeechSettings{});
    EXPECT_EQ(read("\"fast\""), SpeechSettings{});
    // Each member falls back by itself: the unknown provider and the null voice do not cost the
    // good voice or the speed.
    const SpeechSettings got =
        read(R"({"provider": "anthropic", "voices": {"google": "g", "openai": null}, "speed": 2})");
    EXPECT_EQ(got.provider, TtsProviderId::Mistral);
    EXPECT_EQ(got.voices, (settings::StringMap{{"google", "g"}}));
    EXPECT_EQ(got.speed, 2.0f);
}

TEST(SpeechSettings, VoiceFallsBackOnlyWhenUnsetOrEmpty) {
    SpeechSettings speech;
    EXPECT_EQ(speech.voice(TtsProviderId::Mistral), "");
    EXPECT_EQ(speech.voice(TtsProviderId::Google), "de-DE-Neural2-A");
    EXPECT_EQ(speech.voice(TtsProviderId::OpenAi), "alloy");
    EXPECT_EQ(speech.voice(TtsProviderId::Gemini), "Kore");
    EXPECT_EQ(speech.voice(TtsProviderId::ElevenLabs), "NVMIPXVx3xl3ooMXkEpE");
    // Mistral has no built-in voice, so an empty entry still yields an empty string.
    speech.voices = {{"mistral", ""}, {"openai", "nova"}};
    EXPECT_EQ(speech.voice(TtsProviderId::Mistral), "");
    EXPECT_EQ(speech.voice(TtsProviderId::OpenAi), "nova");
}

TEST(SpeechSettings, SpeedKeepsItsShortestFormThroughWriteAndRead) {
    EXPECT_EQ(json::dump_compact(SpeechSettings{}.to_json()), R"({"provider":"mistral","voices":{},"speed":1.0})");
    for (float speed : {1.25f, 0.3f, 0.25f, 4.0f, 1.1f}) {
        SpeechSettings s;
        s.speed = speed;
        const std::string text = json::dump_compact(s.to_json());
        SCOPED_TRACE(text);
        // 1.1f must appear as 1.1, not as the longer digits it has once widened to a double.
        EXPECT_NE(text.find("\"speed\":" + json::format_float(speed)), std::string::npos);
        EXPECT_EQ(read(text), s);
    }
}

}  // namespace
}  // namespace kelmor::reader
