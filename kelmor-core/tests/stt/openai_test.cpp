/*
 * Runs the OpenAI transcription against a fake provider that records the requests it gets. In the
 * scenario table the fake picks its reply by the extra form field a request carries, and the test
 * compares both the final text or error and the sequence of requests that led to it. The remaining
 * tests take single steps: the form of one request, the reading of an answer body, and the rules
 * for model names.
 */
#include "stt/openai.h"

#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/stt_request.h"

#include <gtest/gtest.h>

#include <variant>

namespace kelmor::providers::openai {
namespace {

using language::SpokenLanguage;
using testing::FakeReply;
using testing::FakeRequest;

// Single spaces join n one-letter words, so words(3) is "w w w" and "pinned " + words(94) counts
// as 95 words.
std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? " w" : "w";
    return out;
}

// An answer body with a text, an optional language list and the seconds.
std::string body(const std::string& text, std::optional<std::vector<std::string>> codes = std::nullopt,
                 double seconds = 10) {
    json::Json j = {{"text", text}, {"usage", {{"seconds", seconds}}}};
    // Without codes the member is left out, while an empty vector writes an empty array. The
    // reader keeps these two answers apart.
    if (codes) {
        j["languages"] = json::Json::array();
        for (const auto& c : *codes) j["languages"].push_back({{"code", c}});
    }
    return json::dump_compact(j);
}

// The fields after "file" and "model" (and before "prompt").
Fields extra_of(const FakeRequest& r) {
    // Skips two fields by position, so it holds only while "file" and "model" lead the form. The
    // order of the rest is kept.
    Fields out;
    const auto fields = r.fields();
    for (size_t i = 2; i < fields.size(); ++i)
        if (fields[i].first != "prompt") out.push_back(fields[i]);
    return out;
}

// One row is one transcribe call. Replies belong to a kind of request, not to an order of arrival.
// A row must fill chunk or pin whenever its call sends such a request, because the handler
// dereferences them.
struct Scenario {
    const char* name;
    std::string model;
    std::optional<SpokenLanguage> language;
    SpokenLanguage fallback;
    FakeReply first;                 // the request without a language field
    std::optional<FakeReply> chunk;  // "chunking_strategy"
    std::optional<FakeReply> pin;    // "languages[]" or "language"
    // A string expects success with exactly this text, spaces included; a ProviderError expects
    // failure with an equal error.
    std::variant<std::string, ProviderError> want;
    std::vector<Fields> extras;  // each request's extra fields, in order
};

const SpokenLanguage en = SpokenLanguage::known("en-US");
const SpokenLanguage de = SpokenLanguage::known("de-DE");

FakeReply ok(std::string b) { return FakeReply::json(std::move(b)); }

// The long rows fix two bounds. A single named language is pinned in a second request at 120.5 s
// but not at 120.0 s. The pinned text then needs 90 of the first answer's 100 words: "pinned " +
// words(89) has 90 and wins, "pinned " + words(88) has 89 and loses. Rows with a chosen language
// send it at once, so their "unused" reply must not show up.
TEST(OpenAiTranscribe, Scenarios) {
    // {none} is a list with one empty entry, so it expects one plain request, not zero requests.
    const Fields none;
    // An empty language list leads to a chunking request and then a pinned one. The pin is the
    // single code that chunking named ("fr"), or the fallback's code when it named none or two. In
    // the tie row "a b c" and "d e f" have three words each and the pinned "g" has one, so the
    // first answer stays.
    const Fields chunking = {{"chunking_strategy", "auto"}};
    // clang-format off
    const Scenario cases[] = {
        {"chosen language, list model", "gpt-transcribe", de, en, ok(body("unused")), {}, ok(body(" Hallo ")),
         std::string(" Hallo "), {{{"languages[]", "de"}}}},
        {"chosen language, whisper", "whisper-1", de, en, ok(body("unused")), {}, ok(body("Hallo")),
         std::string("Hallo"), {{{"language", "de"}}}},
        {"chosen language, gpt-4o", "gpt-4o-mini-transcribe", de, en, ok(body("unused")), {}, ok(body("Hallo")),
         std::string("Hallo"), {{{"language", "de"}}}},
        {"whisper with an empty list sends one request", "whisper-1", {}, en, ok(body(" a b", {{}})), {}, {},
         std::string(" a b"), {none}},
        {"one language at 120.0 s", "gpt-transcribe", {}, en, ok(body(words(100), {{"de"}}, 120.0)), {}, {},
         words(100), {none}},
        {"one language at 120.5 s, pin kept at 95 of 100", "gpt-transcribe", {}, en,
         ok(body(words(100), {{"de"}}, 120.5)), {}, ok(body("pinned " + words(94), {{"de"}})),
         "pinned " + words(94), {none, {{"languages[]", "de"}}}},
        {"one language at 120.5 s, pin kept at exactly 90 of 100", "gpt-transcribe", {}, en,
         ok(body(words(100), {{"de"}}, 120.5)), {}, ok(body("pinned " + words(89), {{"de"}})),
         "pinned " + words(89), {none, {{"languages[]", "de"}}}},
        {"one language at 120.5 s, pin dropped at 89 of 100", "gpt-transcribe", {}, en,
         ok(body(words(100), {{"de"}}, 120.5)), {}, ok(body("pinned " + words(88))), words(100),
         {none, {{"languages[]", "de"}}}},
        {"a model without language lists is never pinned, even past 120 s", "gpt-4o-transcribe", {}, en,
         ok(body(words(100), {{"de"}}, 500)), {}, ok(body("pinned " + words(99), {{"de"}})), words(100), {none}},
        {"two languages send one request", "gpt-transcribe", {}, en, ok(body("a b", {{"de", "en"}}, 500)), {}, {},
         std::string("a b"), {none}},
        {"empty list: chunking names one code, which is pinned", "gpt-transcribe", {}, en,
         ok(body("x y", {{}})), ok(body("x", {{"fr"}})), ok(body("un deux", {{"fr"}})), std::string("un deux"),
         {none, chunking, {{"languages[]", "fr"}}}},
        {"empty list: chunking names none, the fallback code is pinned", "gpt-transcribe", {}, en,
         ok(body("x y", {{}})), ok(body("x", {{}})), ok(body("p q", {{}})), std::string("p q"),
         {none, chunking, {{"languages[]", "en"}}}},
        {"no language anywhere and a blank chosen answer", "gpt-transcribe", {}, en, ok(body(" ", {{}})),
         ok(body("")), ok(body("\n")), ProviderError::no_language(), {none, chunking, {{"languages[]", "en"}}}},
        {"a blank chunking answer with two codes gives the empty text", "gpt-transcribe", {}, de,
         ok(body("", {{}})), ok(body("", {{"de", "fr"}})), ok(body("")), std::string(""),
         {none, chunking, {{"languages[]", "de"}}}},
        {"a rate-limited chunking follow-up after words is no error", "gpt-transcribe", {}, en,
         ok(body("some words", {{}})), FakeReply::json("{}", 429), ok(body("pinned words")),
         std::string("pinned words"), {none, chunking, {{"languages[]", "en"}}}},
        {"a blank first answer and a failing follow-up", "gpt-transcribe", {}, en, ok(body("", {{}})),
         FakeReply::json("{}", 429), {}, ProviderError::rate_limited(), {none, chunking}},
        {"ties go to the earliest", "gpt-transcribe", {}, en, ok(body("a b c", {{}})), ok(body("d e f")),
         ok(body("g")), std::string("a b c"), {none, chunking, {{"languages[]", "en"}}}},
        {"a failing first request", "gpt-transcribe", {}, en, FakeReply::json(R"({"error":{"message":"x"}})", 401),
         {}, {}, ProviderError::invalid_key(), {none}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row keeps the recorded requests of one row out of the next row's
        // count.
        testing::ProviderFake fake;
        fake.answer([&](const FakeRequest& r) {
            for (const auto& [name, value] : extra_of(r)) {
                if (name == "chunking_strategy") return *c.chunk;
                if (name == "languages[]" || name == "language") return *c.pin;
            }
            return c.first;
        });
        testing::SttRequestFixture f;
        f.model = c.model;
        f.language = c.language;
        f.fallback = c.fallback;
        const Http http = fake.http();
        auto got = Stt(http).transcribe(SttProviderId::OpenAi, f.request(), f.key);
        if (const auto* text = std::get_if<std::string>(&c.want)) {
            ASSERT_OK(got);
            EXPECT_EQ(*got, *text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::get<ProviderError>(c.want)) << got.error().debug();
        }
        const auto seen = fake.requests();
        std::string log;
        for (const auto& r : seen) {
            log += r.target + " port " + std::to_string(r.remote_port) + ":";
            for (const auto& [n, v] : extra_of(r)) log += " " + n + "=" + v;
            log += "\n";
        }
        // Stops here on a mismatch, since the loop below uses the index of seen for c.extras too.
        ASSERT_EQ(seen.size(), c.extras.size()) << log;
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(extra_of(seen[i]), c.extras[i]);
            EXPECT_EQ(seen[i].time_limit, std::chrono::seconds(300));
        }
    }
}

// Calls ask directly, below the choice of language field. It sends "language" as given, although
// gpt-transcribe would get "languages[]" from told.
TEST(OpenAiTranscribe, TheExactRequest) {
    testing::ProviderFake fake;
    fake.reply(FakeReply::json(R"({"text":"hi"})"));
    testing::SttRequestFixture f;
    f.model = "gpt-transcribe";
    f.terms = {"Kelmor", "ALSA"};
    const Http http = fake.http();
    ASSERT_OK(
        OpenAi(http).ask(f.request().wav(), f.model, f.terms, {{"language", "de"}}, f.key, runtime::CancelToken()));
    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(seen.time_limit, std::chrono::seconds(300));
    EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
    // clang-format off
    const Fields want = {
        {"file", f.wav_text()}, {"model", "gpt-transcribe"}, {"language", "de"}, {"prompt", "Kelmor, ALSA"}};
    // Compares the order as well: the caller's field sits between "model" and "prompt", and the
    // terms are joined with a comma and a space.
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.parts[0].filename, "audio.wav");
    EXPECT_EQ(seen.parts[0].content_type, "audio/wav");
}

TEST(OpenAiAnswer, ReadingRules) {
    const auto read = [](std::string_view b) { return testing::read_body_as(b, read_answer); };
    // Empty, absent and null codes are dropped, which leaves "de"; the unknown member "p" is
    // ignored. A missing text reads as empty and missing seconds as 0.
    auto a = read(R"({"languages":[{"code":""},{},{"code":null},{"code":"de","p":1}],"usage":{}})");
    ASSERT_OK(a);
    EXPECT_EQ(a->text, "");
    EXPECT_EQ(a->languages, std::vector<std::string>{"de"});
    EXPECT_EQ(a->seconds, 0);
    // A null list counts as no list at all.
    auto b = read(R"({"text":"t","languages":null,"usage":{"seconds":3}})");
    ASSERT_OK(b);
    EXPECT_EQ(b->languages, std::nullopt);
    EXPECT_EQ(b->seconds, 3);
    // A list whose entries lack a code stays a list, but an empty one, unlike the null above.
    auto c = read(R"({"languages":[{}]})");
    ASSERT_OK(c);
    EXPECT_EQ(c->languages, std::vector<std::string>{});
    // Wrong types, bare strings as languages and a repeated member fail the whole answer. Null is
    // refused for the text, though it is accepted for the list.
    for (const char* bad : {R"({"text":1})", R"({"languages":["de"]})", R"({"usage":{"seconds":"1"}})",
                            R"({"text":"a","text":"b"})", R"({"text":null})"}) {
        SCOPED_TRACE(bad);
        auto r = read(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ProviderError::Kind::BadAnswer);
    }
}

TEST(OpenAiNames, LanguageListsAndFileModels) {
    // Only whisper-1 and the gpt-4o names take no list. The match is exact in case, so "Whisper-1"
    // counts as an unknown name, and unknown or empty names do take one.
    const std::pair<const char*, bool> lists[] = {
        {"gpt-transcribe", true}, {"whisper-1", false},   {"gpt-4o-transcribe", false}, {"gpt-4o", false},
        {"gpt-4", true},          {"", true},             {"Whisper-1", true},          {"whisper", true},
    };
    // clang-format on
    for (const auto& [model, want] : lists) {
        SCOPED_TRACE(model);
        EXPECT_EQ(takes_language_list(model), want);
    }
    EXPECT_EQ(told("gpt-4", "fr"), (Fields{{"languages[]", "fr"}}));
    EXPECT_EQ(told("whisper-1", "fr"), (Fields{{"language", "fr"}}));

    // clang-format off
    const std::pair<const char*, bool> files[] = {
        {"whisper-1", true},           {"gpt-4o-transcribe", true},      {"GPT-4O-TRANSCRIBE", true},
        {"gpt-transcribe", true},      {"gpt-realtime-transcribe", false}, {"gpt-4o-transcribe-diarize", false},
        {"Whisper-LIVE", false},       {"gpt-4o", false},                {"tts-1", false},
    };
    // clang-format on
    for (const auto& [name, want] : files) {
        SCOPED_TRACE(name);
        // Here case does not matter: GPT-4O-TRANSCRIBE passes and Whisper-LIVE is refused. Plain
        // gpt-4o fails too, as do the realtime and diarize variants.
        EXPECT_EQ(is_file_model(name), want);
    }
    // The no-break space separates words like any blank, which gives a, b and c. The escape takes
    // exactly four hex digits, so the b after it is a letter of its own.
    EXPECT_EQ(words_in(" a\u00a0b\n\nc "), 3u);
    EXPECT_EQ(words_in(" \t\u3000"), 0u);
}

}  // namespace
}  // namespace kelmor::providers::openai
