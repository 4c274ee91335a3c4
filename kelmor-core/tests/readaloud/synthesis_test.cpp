/*
 * Runs speech synthesis against a fake provider that hands out prepared replies and records the
 * requests it gets. A test queues replies, calls the synthesizer, then compares the recorded
 * request and the returned samples, rate or error kind. The tables cover the exact request per
 * provider, the reading of rates and audio formats, and answers that must be refused. ElevenLabs
 * calls also share a list of earlier request ids, which the tests follow from call to call.
 */
#include "readaloud/synthesis.h"

#include "audio/wav.h"
#include "base/base64.h"
#include "readaloud/tts.h"
#include "support/matchers.h"
#include "support/provider_fake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelmor::tts {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using Kind = ProviderError::Kind;
using testing::FakeHeaders;

std::string wav_bytes(const std::vector<float>& samples, uint32_t rate) {
    const auto wav = audio::encode_wav(samples, rate);
    return {wav.begin(), wav.end()};
}

std::string b64(std::string_view bytes) { return base64::encode(bytes); }

// Builds an answer whose body is the sound file itself, as ElevenLabs sends it; the other
// providers used here wrap Base64 audio in JSON.
FakeReply wav_reply(const std::vector<float>& samples, uint32_t rate, FakeHeaders headers = {}) {
    FakeReply r;
    r.body = wav_bytes(samples, rate);
    r.content_type = "audio/wav";
    r.headers = std::move(headers);
    return r;
}

// The order of the members matters: http comes from the fake and tts is built on http, so each has
// to be declared after what it uses. GoogleTest makes a new fixture for every test, so the request
// count and the stitching list start afresh in each, but they carry over between the rows of one
// table.
class SynthesisAgainstFake : public ::testing::Test {
protected:
    testing::ProviderFake fake;
    providers::Http http = fake.http();
    secrets::ApiKey key = *secrets::ApiKey::from_text("test-key-123");
    Tts tts{http};
    // One list for all calls in a test; synthesize reads earlier ids from it and adds new ones.
    Stitching stitching;

    // Replies must be queued before this is called, one for each request the call will make. That
    // is one request as a rule, but two or more for Mistral with an empty voice, which looks up
    // the voices first.
    Result<Voiced, ProviderError> say(TtsProviderId provider, std::string_view voice, float speed = 1.0f,
                                      std::string_view text = "Hallo Welt.") {
        return tts.synthesize(provider, text, voice, speed, key, stitching);
    }
};

TEST_F(SynthesisAgainstFake, ExactRequestsAndAnswers) {
    const std::vector<float> samples = {0.5f, -0.5f, 0.25f};
    // clang-format off
    const struct {
        std::string name;
        TtsProviderId provider;
        std::string voice;
        // Only Google's body carries the speed; the Gemini, ElevenLabs and Mistral rows pass 2.0
        // and their expected bodies have no field for it.
        float speed;
        FakeReply reply;
        // For ElevenLabs the voice is part of the path, and an empty one is replaced by the
        // default voice. The other providers name the voice in the body.
        std::string target;
        std::pair<std::string, std::string> auth;
        // Compared as text, so the order of the keys and the form of the numbers count too. 1.2f
        // widened to a double is written 1.2000000476837158. Google's language code is taken from
        // the voice name, "en-GB" from "en-GB-News-K"; where the name is not accepted, the default
        // voice and its own language are sent together.
        std::string body;
        // The rate of the WAV file in the reply, which the result must report: Mistral's 22050
        // appears nowhere in the request.
        uint32_t rate;
    } cases[] = {
        {"gemini, a voice not on the list byte for byte", TtsProviderId::Gemini, "kore", 2.0f,
         FakeReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/wav","data":")" +
                         b64(wav_bytes(samples, 24000)) + R"("}}]}}]})"),
         "/gemini/v1beta/models/gemini-3.8-flash-tts:generateContent", {"x-goog-api-key", "test-key-123"},
         R"({"contents":[{"parts":[{"text":"Hallo Welt."}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
         R"("speechConfig":{"voiceConfig":{"voice":"Kore"}}}})",
         24000},
        {"elevenlabs, an empty voice", TtsProviderId::ElevenLabs, "", 2.0f, wav_reply(samples, 24000),
         "/elevenlabs/v1/text-to-speech/NVMIPXVx3xl3ooMXkEpE?output_format=wav_24000", {"xi-api-key", "test-key-123"},
         R"({"model_id":"eleven_multilingual_v2","text":"Hallo Welt.","voice_settings":{"similarity_boost":0.75,)"
         R"("stability":0.5,"style":0,"use_speaker_boost":true}})",
         24000},
        {"google, speed widened from 32 bits", TtsProviderId::Google, "en-GB-News-K", 1.2f,
         FakeReply::json(R"({"audioContent":")" + b64(wav_bytes(samples, 16000)) + R"("})"),
         "/google-tts/v1/text:synthesize", {"x-goog-api-key", "test-key-123"},
         R"({"audioConfig":{"audioEncoding":"LINEAR16","speakingRate":1.2000000476837158},"input":{"text":"Hallo Welt."},)"
         R"("voice":{"languageCode":"en-GB","name":"en-GB-News-K"}})",
         16000},
        {"google, not a voice name", TtsProviderId::Google, "cmn-CN-Wavenet-A", 10.0f,
         FakeReply::json(R"({"audioContent":")" + b64(wav_bytes(samples, 16000)) + R"("})"),
         "/google-tts/v1/text:synthesize", {"x-goog-api-key", "test-key-123"},
         R"({"audioConfig":{"audioEncoding":"LINEAR16","speakingRate":2.0},"input":{"text":"Hallo Welt."},)"
         R"("voice":{"languageCode":"de-DE","name":"de-DE-Neural2-A"}})",
         16000},
        {"google, the fastest speed the settings allow", TtsProviderId::Google, "en-US-Neural2-A", 4.0f,
         FakeReply::json(R"({"audioContent":")" + b64(wav_bytes(samples, 16000)) + R"("})"),
         "/google-tts/v1/text:synthesize", {"x-goog-api-key", "test-key-123"},
         R"({"audioConfig":{"audioEncoding":"LINEAR16","speakingRate":2.0},"input":{"text":"Hallo Welt."},)"
         R"("voice":{"languageCode":"en-US","name":"en-US-Neural2-A"}})",
         16000},
        {"mistral", TtsProviderId::Mistral, "v-1", 2.0f,
         FakeReply::json(R"({"audio_data":")" + b64(wav_bytes(samples, 22050)) + R"(","extra":1})"),
         "/mistral/v1/audio/speech", {"Authorization", "Bearer test-key-123"},
         R"({"input":"Hallo Welt.","model":"voxtral-mini-tts-3-0","response_format":"wav","voice_id":"v-1"})", 22050},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps the requests of earlier rows, so the count before the call is the index
        // of the request this row makes.
        const size_t before = fake.request_count();
        fake.reply(c.reply);
        auto voiced = say(c.provider, c.voice, c.speed);
        ASSERT_OK(voiced);
        EXPECT_EQ(voiced->rate, c.rate);
        ASSERT_EQ(voiced->samples.size(), samples.size());
        // One step of a 16-bit sample is allowed, as 0.5 falls between two whole steps: 0.5 *
        // 32767 = 16383.5.
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(voiced->samples[i], samples[i], 1.0 / 32767);
        // Also shows that the call made a single request, and makes sure the index used next
        // exists.
        ASSERT_EQ(fake.request_count(), before + 1);
        const FakeRequest seen = fake.request(before);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header(c.auth.first), c.auth.second);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(120));
        EXPECT_EQ(seen.header("User-Agent"), "Kelmor-Desktop/1.0.1");
        if (c.provider == TtsProviderId::ElevenLabs) {
            EXPECT_EQ(seen.header("accept"), "audio/wav");
        }
    }
    // The ElevenLabs row did succeed, but its reply had no request-id, so there was nothing to
    // remember.
    EXPECT_TRUE(stitching.request_ids.empty());
}

TEST_F(SynthesisAgainstFake, ElevenLabsVoiceStaysOneSegment) {
    // A slash, question mark or hash in a voice would otherwise change the path or start the
    // query. A voice of only "." or ".." needs its dots escaped as well, because URL handling may
    // resolve such a segment away. In "a/../b" the dots can stay, since the escaped slashes leave
    // a single segment, and "v.1" needs no change.
    const std::pair<std::string, std::string> cases[] = {
        {"..", "%2E%2E"}, {".", "%2E"}, {"a/../b", "a%2F..%2Fb"}, {"x?y#z", "x%3Fy%23z"}, {"v.1", "v.1"},
    };
    for (const auto& [voice, segment] : cases) {
        SCOPED_TRACE(voice);
        const size_t before = fake.request_count();
        fake.reply(wav_reply({0.1f}, 24000));
        ASSERT_OK(say(TtsProviderId::ElevenLabs, voice));
        EXPECT_EQ(fake.request(before).target, "/elevenlabs/v1/text-to-speech/" + segment + "?output_format=wav_24000");
    }
}

TEST_F(SynthesisAgainstFake, StitchingGrowsOnlyWithReadableIdsOfGoodParts) {
    // Tells a body without the field from one with an empty list. The check with contains has to
    // come first, because the subscript of a const nlohmann::json needs the key to exist.
    const auto previous = [](const FakeRequest& r) -> std::string {
        const auto body = nlohmann::json::parse(r.body);
        return body.contains("previous_request_ids") ? body["previous_request_ids"].dump() : "absent";
    };
    // Five good parts with ids: each sends at most the last three before it.
    const std::string expected[] = {"absent", R"(["a"])", R"(["a","b"])", R"(["a","b","c"])", R"(["b","c","d"])"};
    const std::string ids[] = {"a", "b", "c", "d", "e"};
    for (size_t i = 0; i < 5; ++i) {
        fake.reply(wav_reply({0.1f}, 24000, {{"request-id", ids[i]}}));
        ASSERT_OK(say(TtsProviderId::ElevenLabs, "v"));
        EXPECT_EQ(previous(fake.request(i)), expected[i]) << i;
    }
    // The list itself is not shortened to three; only what is sent is.
    EXPECT_EQ(stitching.request_ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    // After five the next part sends c, d, e; these answers add nothing.
    // clang-format off
    const struct {
        std::string name;
        FakeReply reply;
        // The first two replies are good audio with an unusable id or none, so the call succeeds
        // and still adds nothing. The last two carry a readable id but fail, which shows that the
        // id counts only once the audio has been decoded.
        bool ok;
    } no_growth[] = {
        {"no request-id", wav_reply({0.1f}, 24000), true},
        {"an id that is not visible ASCII", wav_reply({0.1f}, 24000, {{"request-id", "caf\xC3\xA9"}}), true},
        {"undecodable audio", [] {
             FakeReply r = FakeReply::text("no audio");
             r.headers = {{"request-id", "f"}};
             return r;
         }(), false},
        {"an error status", [] {
             FakeReply r = FakeReply::json(R"({"detail":{"message":"busy"}})", 429);
             r.headers = {{"request-id", "g"}};
             return r;
         }(), false},
    };
    // clang-format on
    for (const auto& c : no_growth) {
        SCOPED_TRACE(c.name);
        const size_t before = fake.request_count();
        fake.reply(c.reply);
        EXPECT_EQ(say(TtsProviderId::ElevenLabs, "v").has_value(), c.ok);
        // The request still goes out with the last three ids, whatever its own answer turns out to
        // be. Seeing the same three in each row also shows that the rows before it added nothing.
        EXPECT_EQ(previous(fake.request(before)), R"(["c","d","e"])");
        EXPECT_EQ(stitching.request_ids.size(), 5u);
    }
    // A tab counts as visible.
    fake.reply(wav_reply({0.1f}, 24000, {{"request-id", "x\ty"}}));
    ASSERT_OK(say(TtsProviderId::ElevenLabs, "v"));
    EXPECT_EQ(stitching.request_ids.back(), "x\ty");
}

TEST_F(SynthesisAgainstFake, OtherProvidersLeaveTheStitching) {
    // Starts with an entry, so that both clearing the list and adding to it would show.
    stitching.request_ids = {"a"};
    fake.reply(FakeReply::json(R"({"audio_data":")" + b64(wav_bytes({0.1f}, 24000)) + R"("})"));
    ASSERT_OK(say(TtsProviderId::Mistral, "v"));
    EXPECT_EQ(stitching.request_ids, std::vector<std::string>{"a"});
}

TEST_F(SynthesisAgainstFake, GeminiAnswers) {
    // Two 16-bit samples and one byte over, which is dropped: 5 / 2 = 2. The length has to be
    // given because the third byte is zero and would end the string there.
    const std::string pcm = std::string("\xFF\x7F\x00\x80\x01", 5);
    // Also two samples, so a wrong turn shows in the count: a WAV file taken for raw PCM would
    // have its header counted as samples too.
    const std::string wav = wav_bytes({0.5f, 0.5f}, 24000);
    // An empty type leaves the field out altogether. The rows without a type then depend on the
    // data itself: bytes that start with RIFF are read as a WAV file, others as PCM at 24000.
    const auto inline_part = [](std::string mime, std::string data) {
        std::string out = R"({"inlineData":{"data":")" + b64(data) + "\"";
        if (!mime.empty()) out += R"(,"mimeType":")" + mime + "\"";
        return out + "}}";
    };
    const auto answer = [](std::string parts) { return R"({"candidates":[{"content":{"parts":[)" + parts + "]}}]}"; };
    const struct {
        std::string name;
        // In the last row the audio comes after a null content, a candidate with no content and a
        // text part; all three are passed over without making the answer unreadable.
        std::string body;
        uint32_t rate;
        size_t samples;
    } cases[] = {
        {"rate named", answer(inline_part("audio/L16;codec=pcm;rate=16000", pcm)), 16000, 2},
        {"no rate", answer(inline_part("audio/L16", pcm)), 24000, 2},
        {"rate 0", answer(inline_part("audio/L16; rate=0", pcm)), 24000, 2},
        {"first rate that counts", answer(inline_part("audio/L16;rate=abc;rate=22050", pcm)), 22050, 2},
        {"upper-case parameter", answer(inline_part("audio/L16;RATE=16000", pcm)), 24000, 2},
        {"plus sign", answer(inline_part("audio/L16;rate=+8000", pcm)), 8000, 2},
        {"the highest rate", answer(inline_part("audio/L16;rate=192000", pcm)), 192000, 2},
        {"minus sign", answer(inline_part("audio/L16;rate=-1", pcm)), 24000, 2},
        {"x-wav", answer(inline_part("audio/x-wav", wav)), 24000, 2},
        {"no type, RIFF", answer(inline_part("", wav)), 24000, 2},
        {"no type, PCM", answer(inline_part("", pcm)), 24000, 2},
        {"text parts first, a candidate without content first",
         R"({"candidates":[{"content":null},{"finishReason":"STOP"},{"content":{"parts":[{"text":"hi"},)" +
             inline_part("audio/L16;rate=16000", pcm) + "]}}]}",
         16000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply(FakeReply::json(c.body));
        auto voiced = say(TtsProviderId::Gemini, "Puck");
        ASSERT_OK(voiced);
        EXPECT_EQ(voiced->rate, c.rate);
        EXPECT_EQ(voiced->samples.size(), c.samples);
    }
    // Request 0 belongs to the first row. A voice that Gemini has goes out unchanged.
    EXPECT_EQ(nlohmann::json::parse(fake.request(0).body)["generationConfig"]["speechConfig"]["voiceConfig"]["voice"],
              "Puck");
}

// The first rate that reads as a positive 32-bit number wins and the others are skipped; with none
// left the rate is 24000. For example 4294967296 is one too large, so the 11025 after it is taken.
// Names are case-sensitive, blanks around a parameter are ignored but not inside the number, and
// one plus sign is allowed. No playable range is applied here: 4294967295 is returned as it
// stands, and the range check shows only in the result of synthesize.
TEST(GeminiRate, OfMediaTypes) {
    // clang-format off
    const std::pair<std::string_view, uint32_t> cases[] = {
        {"audio/L16;codec=pcm;rate=16000", 16000}, {"audio/L16", 24000}, {"audio/L16; rate=0", 24000},
        {"audio/L16;rate=abc;rate=22050", 22050}, {"audio/L16;RATE=16000", 24000}, {"audio/L16;rate=+8000", 8000},
        {"audio/L16;rate=-1", 24000}, {"", 24000}, {"rate=8000", 8000}, {"audio/L16;rate=4294967295", 4294967295u},
        {"audio/L16;rate=4294967296;rate=11025", 11025}, {"audio/L16;rate=++1", 24000}, {"audio/L16;rate=", 24000},
        {"audio/L16; rate=44100 ", 44100}, {"audio/L16;rate=1 6", 24000},
    };
    // clang-format on
    for (const auto& [type, rate] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(gemini::rate_of(type), rate);
    }
}

// Values that are not finite give 1.0, even infinity, which is not cut to the upper bound. Finite
// ones are held between 0.25 and 2.0, so -3 becomes 0.25 here, whereas readable_speed turns a
// negative speed into 1.0. Settings allow up to 4.0, so the cut at 2.0 is reached in normal use.
// 2.0000002f is the next float above 2.
TEST(GoogleSpeed, Clamped) {
    // clang-format off
    const std::pair<float, float> cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {std::numeric_limits<float>::infinity(), 1.0f},
        {-std::numeric_limits<float>::infinity(), 1.0f}, {10.0f, 2.0f}, {0.1f, 0.25f}, {-3.0f, 0.25f},
        {1.5f, 1.5f}, {0.25f, 0.25f}, {2.0f, 2.0f}, {2.0000002f, 2.0f}, {4.0f, 2.0f},
    };
    // clang-format on
    for (const auto& [speed, rate] : cases) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(google::speed_of(speed), rate);
    }
}

TEST_F(SynthesisAgainstFake, UnusableAnswers) {
    // A readable file with no samples in it, which counts as no answer. In the Mistral row with
    // trailing text it also shows the order of checks: if the text after the JSON were ignored,
    // the kind would be NoAnswer instead of BadAnswer.
    const std::string empty_wav = b64(wav_bytes({}, 24000));
    // Good audio first, then something the answer's records do not allow.
    const std::string good_part = R"({"inlineData":{"data":")" + b64(wav_bytes({0.5f}, 24000)) +
                                  R"(","mimeType":"audio/wav"}})";
    // The first argument continues the parts of the good candidate, the second the list of
    // candidates. Each has to bring its own leading comma, and an empty string adds nothing.
    const auto after_good = [&](std::string parts, std::string candidates) {
        return FakeReply::json(R"({"candidates":[{"content":{"parts":[)" + good_part + parts + "]}}" + candidates +
                               "]}");
    };
    // 128 kB of PCM, at the rate the media type names.
    const std::string pcm = b64(std::string(size_t{128} << 10, '\x01'));
    // Used just outside the accepted range, with 7999 and 192001; the rows of GeminiAnswers show
    // that 8000 and 192000 still pass. The WAV rows at 100 Hz show that the range holds for a
    // file's own rate too.
    const auto pcm_at = [&](std::string rate) {
        return FakeReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + pcm +
                               R"(","mimeType":"audio/L16;codec=pcm;rate=)" + rate + R"("}}]}}]})");
    };
    // clang-format off
    const struct {
        std::string name;
        TtsProviderId provider;
        FakeReply reply;
        // NoAnswer stands for a well-formed reply with nothing to play, BadAnswer for one that
        // cannot be read. So "AA==" decodes to one byte, less than a sample, and gives NoAnswer,
        // while Base64 with a line break or without its padding gives BadAnswer. For error
        // statuses the message counts as well: a 400 that speaks of the API key becomes
        // InvalidKey.
        Kind kind;
    } cases[] = {
        {"gemini without inline audio", TtsProviderId::Gemini,
         FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":"no"}]}}]})"), Kind::NoAnswer},
        {"gemini without candidates", TtsProviderId::Gemini, FakeReply::json("{}"), Kind::NoAnswer},
        {"gemini inlineData without data", TtsProviderId::Gemini,
         FakeReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/wav"}}]}}]})"),
         Kind::BadAnswer},
        {"gemini a later part's inlineData without data", TtsProviderId::Gemini,
         after_good(R"(,{"inlineData":{"mimeType":"audio/wav"}})", ""), Kind::BadAnswer},
        {"gemini a later candidate's content of the wrong type", TtsProviderId::Gemini,
         after_good("", R"(,{"content":5})"), Kind::BadAnswer},
        {"gemini a later part's data of the wrong type", TtsProviderId::Gemini,
         after_good(R"(,{"inlineData":{"data":7}})", ""), Kind::BadAnswer},
        {"gemini PCM named 100 Hz", TtsProviderId::Gemini, pcm_at("100"), Kind::BadAnswer},
        {"gemini PCM named 1 Hz", TtsProviderId::Gemini, pcm_at("1"), Kind::BadAnswer},
        {"gemini PCM named 7999 Hz", TtsProviderId::Gemini, pcm_at("7999"), Kind::BadAnswer},
        {"gemini PCM named 192001 Hz", TtsProviderId::Gemini, pcm_at("192001"), Kind::BadAnswer},
        {"gemini WAV at 100 Hz", TtsProviderId::Gemini,
         FakeReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" +
                         b64(wav_bytes({0.5f}, 100)) + R"(","mimeType":"audio/wav"}}]}}]})"),
         Kind::BadAnswer},
        {"elevenlabs WAV at 100 Hz", TtsProviderId::ElevenLabs, wav_reply({0.5f}, 100), Kind::BadAnswer},
        {"gemini zero PCM samples", TtsProviderId::Gemini,
         FakeReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"AA==","mimeType":"audio/L16"}}]}}]})"),
         Kind::NoAnswer},
        {"google without audioContent", TtsProviderId::Google, FakeReply::json(R"({"audioContent":null})"),
         Kind::NoAnswer},
        {"google Base64 with a line break", TtsProviderId::Google,
         FakeReply::json(R"({"audioContent":"UklG\nRg=="})"), Kind::BadAnswer},
        {"google Base64 without padding", TtsProviderId::Google, FakeReply::json(R"({"audioContent":"UklGRg"})"),
         Kind::BadAnswer},
        {"google WAV without samples", TtsProviderId::Google,
         FakeReply::json(R"({"audioContent":")" + empty_wav + R"("})"), Kind::NoAnswer},
        {"mistral without audio_data", TtsProviderId::Mistral, FakeReply::json(R"({"other":1})"), Kind::NoAnswer},
        {"mistral trailing text", TtsProviderId::Mistral,
         FakeReply::json(R"({"audio_data":")" + empty_wav + R"("} x)"), Kind::BadAnswer},
        {"mistral audio_data of the wrong type", TtsProviderId::Mistral, FakeReply::json(R"({"audio_data":5})"),
         Kind::BadAnswer},
        {"elevenlabs no audio file", TtsProviderId::ElevenLabs, FakeReply::text("hello"), Kind::BadAnswer},
        {"elevenlabs WAV without samples", TtsProviderId::ElevenLabs, wav_reply({}, 24000), Kind::NoAnswer},
        {"a status error", TtsProviderId::Google, FakeReply::json(R"({"error":{"message":"slow down"}})", 429),
         Kind::RateLimited},
        {"a rejected key", TtsProviderId::Gemini, FakeReply::json(R"({"error":{"message":"API key not valid"}})", 400),
         Kind::InvalidKey},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply(c.reply);
        // The voice must not be empty: Mistral would then ask for its voices first and use up the
        // reply meant for the audio.
        auto voiced = say(c.provider, "v");
        EXPECT_FALSE(voiced);
        if (voiced) continue;  // the other rows still run
        EXPECT_EQ(voiced.error().kind(), c.kind) << voiced.error().message();
    }
}

TEST_F(SynthesisAgainstFake, ElevenLabsBodyCutOffIsANetworkFailure) {
    // 4000 samples make a body far longer than the 100 bytes that get through, so the break falls
    // inside the audio.
    FakeReply r = wav_reply(std::vector<float>(4000, 0.1f), 24000, {{"request-id", "a"}});
    r.cut_after = 100;
    fake.reply(r);
    auto voiced = say(TtsProviderId::ElevenLabs, "v");
    ASSERT_FALSE(voiced);
    // Not BadAnswer: a body that stops early is a failed transfer, so the part of the file that
    // did arrive is not judged as audio. The id in the headers is not kept either, though the
    // headers came before the break.
    EXPECT_EQ(voiced.error().kind(), Kind::Network);
    EXPECT_TRUE(stitching.request_ids.empty());
}

TEST_F(SynthesisAgainstFake, MistralWithoutVoiceChoosesOneFirst) {
    // Replies are handed out in the order they were queued, so the voice list has to come before
    // the audio.
    fake.reply(FakeReply::json(R"({"items":[{"id":"fr-1","languages":["fr"]},{"id":"en-1","languages":["en_US"]}]})"));
    fake.reply(FakeReply::json(R"({"audio_data":")" + b64(wav_bytes({0.1f}, 24000)) + R"("})"));
    // The text is plainly English, so the en_US voice is chosen although a French one is listed
    // first; the language is matched without regard to the region.
    ASSERT_OK(say(TtsProviderId::Mistral, "", 1.0f, "This is a plain English sentence about the weather."));
    // Has to hold before request 1 is looked at.
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.request(0).target, "/mistral/v1/audio/voices?limit=100&offset=0&type=preset");
    EXPECT_EQ(nlohmann::json::parse(fake.request(1).body)["voice_id"], "en-1");

    // No preset and no voice of the account's own.
    fake.reply(FakeReply::json(R"({"items":[]})"));
    fake.reply(FakeReply::json(R"({"items":[]})"));
    EXPECT_ERROR_TEXT(say(TtsProviderId::Mistral, ""), "the answer could not be read: Mistral lists no voice");
    // Two requests more than before, both for voice lists. With no voice found, no synthesis
    // request is sent.
    EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(SynthesisAgainstFake, ResolveVoice) {
    // Only Mistral has its voices looked up. For another provider an empty voice comes back empty,
    // and a voice that is set comes back unchanged, both without a request.
    EXPECT_EQ(tts.resolve_voice(TtsProviderId::OpenAi, "", key, "text"), std::string());
    EXPECT_EQ(tts.resolve_voice(TtsProviderId::Mistral, "mine", key, "text"), std::string("mine"));
    EXPECT_EQ(fake.request_count(), 0u);
    fake.reply(FakeReply::json(R"({"items":[{"id":"only"}]})"));
    // A voice listed without languages can still be chosen when there is no other.
    EXPECT_EQ(tts.resolve_voice(TtsProviderId::Mistral, "", key, "text"), std::string("only"));
}

}  // namespace
}  // namespace kelmor::tts
