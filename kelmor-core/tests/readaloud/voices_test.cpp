/*
 * Checks the voice lists of the speech providers and the choice of a Mistral voice for a text,
 * against a fake service that records the requests it gets. A test queues replies with reply() or
 * installs a function with answer(), calls Tts::voices or a mistral function, then compares both
 * the result and the recorded requests. The fixture's fake serves a whole test, so request indexes
 * run on across calls; a test that needs counts from zero builds its own fake. The rules that need
 * no request, is_voice_name and pick_voice, are checked from tables.
 */
#include "readaloud/voices.h"

#include "readaloud/tts.h"
#include "support/matchers.h"
#include "support/provider_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kelmor::tts {
namespace {

using actions::ResponseLanguage;
using providers::ProviderError;
using testing::FakeReply;
using testing::FakeRequest;
using Kind = ProviderError::Kind;
using Options = std::vector<VoiceOption>;

class VoicesAgainstFake : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised as declared, http is made from fake
    // and tts from http. Moving fake down would use it before it is built.
    testing::ProviderFake fake;
    providers::Http http = fake.http();
    // The result is dereferenced without a check, so the text must be one that from_text accepts.
    // The header checks and the masking test repeat it literally and have to change with it.
    secrets::ApiKey key = *secrets::ApiKey::from_text("test-key-123");
    Tts tts{http};

    // A bodiless GET within 15 s.
    static void expect_list_request(const FakeRequest& seen, std::string_view target) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, target);
        EXPECT_EQ(seen.body, "");
        EXPECT_EQ(seen.time_limit, std::chrono::seconds(15));
    }
};

TEST_F(VoicesAgainstFake, FixedListsNeedNoRequest) {
    auto openai = tts.voices(TtsProviderId::OpenAi, key);
    ASSERT_OK(openai);
    // The lists are compared as vectors, so the order of the voices counts as well as their names.
    // named() gives every option its own id as its name.
    const Options want_openai = named(std::vector<std::string_view>{"alloy", "ash", "ballad", "coral", "echo", "sage",
                                                                    "shimmer", "verse", "marin", "cedar"});
    EXPECT_EQ(*openai, want_openai);

    auto gemini = tts.voices(TtsProviderId::Gemini, key);
    ASSERT_OK(gemini);
    // The size is asserted first because the lines below index into the list. The first,
    // thirteenth and last entries then pin the order, so an inserted or moved voice fails here.
    ASSERT_EQ(gemini->size(), 30u);
    EXPECT_EQ(gemini->front(), (VoiceOption{"Kore", "Kore"}));
    EXPECT_EQ((*gemini)[12], (VoiceOption{"Puck", "Puck"}));
    EXPECT_EQ(gemini->back(), (VoiceOption{"Pulcherrima", "Pulcherrima"}));
    for (const auto& v : *gemini) EXPECT_EQ(v.id, v.name);

    // No reply was queued in this test; a count of zero shows that both lists come from the
    // program itself, not from the provider.
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(json::dump_compact(want_openai[0].to_json()), R"({"id":"alloy","name":"alloy"})");
}

TEST_F(VoicesAgainstFake, ElevenLabs) {
    fake.reply(FakeReply::json(R"({"voices":[{"voice_id":"x","name":""},{"voice_id":"y","extra":[1]},)"
                               R"({"name":"Zed","voice_id":"z"},{"voice_id":"x","name":"Again"}],"more":true})"));
    auto listed = tts.voices(TtsProviderId::ElevenLabs, key);
    ASSERT_OK(listed);
    // An entry without a name is shown by its id, as "y" is. The service's order is kept, the
    // second "x" is not merged with the first, and unknown members such as "extra" and "more" are
    // passed over.
    EXPECT_EQ(*listed, (Options{{"x", "x"}, {"y", "y"}, {"z", "Zed"}, {"x", "Again"}}));
    const auto seen = fake.request(0);
    expect_list_request(seen, "/elevenlabs/v1/voices");
    EXPECT_EQ(seen.header("xi-api-key"), "test-key-123");
    // The key travels in the provider's own header only; it must not be sent a second time as a
    // bearer token.
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
}

TEST_F(VoicesAgainstFake, Google) {
    fake.reply(FakeReply::json(R"({"voices":[{"name":"en-US-Neural2-A","ssmlGender":"FEMALE"},)"
                               R"({"name":"de-DE-Neural2-A"},{"name":"cmn-CN-Wavenet-A"},{"name":"Kore"},)"
                               R"({"name":"en-GB-News-K"},{"name":"de-DE-Neural2-A"}]})"));
    auto listed = tts.voices(TtsProviderId::Google, key);
    ASSERT_OK(listed);
    // Six entries go in and four come out: "cmn-CN-Wavenet-A" and "Kore" do not have the accepted
    // name shape. The rest are sorted by name, unlike the ElevenLabs list, and the repeated German
    // voice stays twice.
    EXPECT_EQ(*listed, (Options{{"de-DE-Neural2-A", "de-DE-Neural2-A"},
                                {"de-DE-Neural2-A", "de-DE-Neural2-A"},
                                {"en-GB-News-K", "en-GB-News-K"},
                                {"en-US-Neural2-A", "en-US-Neural2-A"}}));
    const auto seen = fake.request(0);
    expect_list_request(seen, "/google-tts/v1/voices");
    EXPECT_EQ(seen.header("x-goog-api-key"), "test-key-123");
}

// An accepted name is two small ASCII letters, a hyphen, two capitals, another hyphen and at least
// one more character. What follows the second hyphen is free, so "de-DE--" passes while "de-DE-"
// does not. Three-letter languages such as "cmn" are refused.
TEST(GoogleVoiceName, Shape) {
    // clang-format off
    const std::pair<std::string_view, bool> cases[] = {
        {"en-US-Neural2-A", true},   {"de-DE-x", true},          {"de-DE--", true},
        {"de-DE", false},          {"de-DE-", false},          {"cmn-CN-Wavenet-A", false},
        {"en-us-Standard-A", false}, {"Kore", false},           {"", false},
        {"EN-US-Neural2-A", false}, {"en_US-Neural2-A", false}, {"éa-US-x", false},
    };
    // clang-format on
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(google::is_voice_name(name), want);
    }
}

// One bad entry spoils the whole list, even after good ones: in the first case voice "a" is
// readable, yet no list comes back. A member that is absent may be fine where the same member set
// to null is an error, as with "name" and "languages".
TEST_F(VoicesAgainstFake, UnreadableListsFailWhole) {
    const struct {
        TtsProviderId provider;
        std::string body;
        std::string message_part;  // the reader names the member
    } cases[] = {
        {TtsProviderId::ElevenLabs, R"({"voices":[{"voice_id":"a"},{"name":"b"}]})", "\"voice_id\""},
        {TtsProviderId::ElevenLabs, R"({"voices":null})", "\"voices\""},
        {TtsProviderId::ElevenLabs, R"({"voices":[{"voice_id":"a","name":null}]})", "\"name\""},
        {TtsProviderId::ElevenLabs, R"({"voices":[],"voices":[]})", "\"voices\""},
        {TtsProviderId::ElevenLabs, R"({"voices":[]} [])", ""},
        {TtsProviderId::Google, R"({"voices":[{"ssmlGender":"MALE"}]})", "\"name\""},
        {TtsProviderId::Google, R"({"voices":[{"name":7}]})", "\"name\""},
        {TtsProviderId::Mistral, R"({"items":[{"id":"a","languages":null}]})", "\"languages\""},
        {TtsProviderId::Mistral, R"({"items":[{"id":"a","languages":["en",null]}]})", "\"languages\""},
        {TtsProviderId::Mistral, R"({"items":[{"name":"a"}]})", "\"id\""},
        {TtsProviderId::Mistral, R"({"items":[],"total_pages":-1})", "\"total_pages\""},
        {TtsProviderId::Mistral, R"({"items":[],"total_pages":1.5})", "\"total_pages\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // One reply per case is enough, also for Mistral, because a page that cannot be read ends
        // the paging at once.
        fake.reply(FakeReply::json(c.body));
        auto listed = tts.voices(c.provider, key);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), Kind::BadAnswer);
        EXPECT_NE(listed.error().message().find(c.message_part), std::string::npos) << listed.error().message();
    }
    // An empty object is an empty list.
    for (const auto p : {TtsProviderId::ElevenLabs, TtsProviderId::Google, TtsProviderId::Mistral}) {
        // For Mistral, no items is fewer than a full page, so no second request follows and this
        // single reply suffices.
        fake.reply(FakeReply::json("{}"));
        auto listed = tts.voices(p, key);
        ASSERT_OK(listed);
        EXPECT_TRUE(listed->empty());
    }
}

TEST_F(VoicesAgainstFake, ProviderErrorsComeBackWithTheKeyMasked) {
    fake.reply(FakeReply::json(R"({"error":{"message":"key test-key-123 lacks voices_read"}})", 403));
    auto listed = tts.voices(TtsProviderId::ElevenLabs, key);
    ASSERT_FALSE(listed);
    // The whole error is compared, so this fixes two things: status 403 becomes the forbidden
    // error, and the provider's own message is kept except for the key, which is replaced by three
    // asterisks.
    EXPECT_EQ(listed.error(), ProviderError::forbidden("key *** lacks voices_read"));
}

// A Mistral page of count voices named after their place in the whole list.
std::string mistral_page(size_t offset, size_t count, std::string_view tail = "") {
    std::string items;
    for (size_t i = 0; i < count; ++i) {
        if (i) items += ",";
        // Ids run on across pages: offset 100 with count 99 gives v100 to v198. A page that is
        // lost, repeated or put in the wrong place therefore shows up when the joined list is
        // compared by index.
        items += R"({"id":"v)" + std::to_string(offset + i) + R"(","languages":["en"]})";
    }
    // The tail goes in right after the items array, so it has to bring its own leading comma, as
    // in ,"total_pages":1.
    return R"({"items":[)" + items + "]" + std::string(tail) + "}";
}

std::string mistral_target(size_t offset) {
    // The target is compared as plain text, so the order of the parameters matters. There is no
    // "type" here; voice_for adds one, and its tests spell out their targets.
    return "/mistral/v1/audio/voices?limit=100&offset=" + std::to_string(offset);
}

// Paging ends at a page with fewer than 100 voices or once the stated total of pages is reached; a
// total of 0 also stops after the first page. With 100 and then 99 voices, two requests give 199.
// Errors depend on the place: the first page's failure is always reported, while a later page
// answered with status 503 keeps the voices read so far. A later page that is malformed or breaks
// off discards them all.
TEST_F(VoicesAgainstFake, MistralPaging) {
    // clang-format off
    const struct {
        std::string name;
        std::vector<FakeReply> pages;
        size_t requests;
        size_t voices;  // or the error
        std::optional<Kind> error;
    } cases[] = {
        {"100 without a total, then 99", {FakeReply::json(mistral_page(0, 100)), FakeReply::json(mistral_page(100, 99))},
         2, 199, {}},
        {"99 ends the paging", {FakeReply::json(mistral_page(0, 99))}, 1, 99, {}},
        {"a total of 1", {FakeReply::json(mistral_page(0, 100, R"(,"total_pages":1)"))}, 1, 100, {}},
        {"a total of 0", {FakeReply::json(mistral_page(0, 100, R"(,"total_pages":0)"))}, 1, 100, {}},
        {"a null total is no total",
         {FakeReply::json(mistral_page(0, 100, R"(,"total_pages":null)")), FakeReply::json(mistral_page(100, 0))}, 2,
         100, {}},
        {"a total of 2 after full pages",
         {FakeReply::json(mistral_page(0, 100, R"(,"total_pages":2)")),
          FakeReply::json(mistral_page(100, 100, R"(,"total_pages":2)"))},
         2, 200, {}},
        {"the first page failing", {FakeReply::json(R"({"message":"down"})", 500)}, 1, 0, Kind::Overloaded},
        {"a later page failing to send ends quietly",
         {FakeReply::json(mistral_page(0, 100)), FakeReply::json(R"({"message":"down"})", 503)}, 2, 100, {}},
        {"a later page that cannot be parsed fails",
         {FakeReply::json(mistral_page(0, 100)), FakeReply::json(R"({"items":[{"id":1}]})")}, 2, 0, Kind::BadAnswer},
        {"a later page cut off fails",
         {FakeReply::json(mistral_page(0, 100)), [] {
              // cut_after is set on a finished reply, hence the lambda inside the table. This page
              // starts to arrive and then breaks off, which must not be mistaken for the quiet end
              // in the 503 case.
              auto r = FakeReply::json(mistral_page(100, 50));
              r.cut_after = 40;
              return r;
          }()},
         2, 0, Kind::Network},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fake, so that request indexes start at zero and no reply left
        // over from one case can answer the next.
        testing::ProviderFake page_fake;
        for (const auto& r : c.pages) page_fake.reply(r);
        const providers::Http h = page_fake.http();
        auto listed = mistral::list(h, key);
        // Asserted before the loop because request(i) needs that many recorded requests. It also
        // catches paging that goes on too long, and it runs for the failing cases too, whose
        // targets are checked before their error.
        ASSERT_EQ(page_fake.request_count(), c.requests);
        for (size_t i = 0; i < c.requests; ++i) {
            const auto seen = page_fake.request(i);
            expect_list_request(seen, mistral_target(i * 100));
            EXPECT_EQ(seen.header("Authorization"), "Bearer test-key-123");
        }
        if (c.error) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind(), *c.error) << listed.error().message();
            continue;
        }
        ASSERT_OK(listed);
        ASSERT_EQ(listed->size(), c.voices);
        for (size_t i = 0; i < c.voices; ++i) ASSERT_EQ((*listed)[i].id, "v" + std::to_string(i));
    }
}

TEST_F(VoicesAgainstFake, MistralTenFullPagesAtMost) {
    // Each page is full and states no total, so nothing in the answers ends the paging. Only the
    // limit of ten pages does: 10 times 100 gives 1000 voices, v0 to v999, and reaching the limit
    // is no error.
    fake.answer([](const FakeRequest& r) {
        // Adding 7 skips the text "offset=" itself. The parameter must be present, since the
        // position is not checked; std::stoul stops at the first character that is no digit.
        const size_t offset = std::stoul(r.query.substr(r.query.find("offset=") + 7));
        return FakeReply::json(mistral_page(offset, 100));
    });
    auto listed = tts.voices(TtsProviderId::Mistral, key);
    ASSERT_OK(listed);
    ASSERT_EQ(fake.request_count(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(fake.request(i).target, mistral_target(i * 100));
    ASSERT_EQ(listed->size(), 1000u);
    EXPECT_EQ(listed->front(), (VoiceOption{"v0", "v0"}));
    EXPECT_EQ(listed->back(), (VoiceOption{"v999", "v999"}));
}

TEST_F(VoicesAgainstFake, MistralListCancelledOnALaterPageGivesNoVoices) {
    runtime::CancelToken cancel;
    fake.answer([&cancel](const FakeRequest& r) {
        // This matches the first page alone: in "offset=100" the character after the equals sign
        // is 1, not 0.
        if (r.query.find("offset=0") != std::string::npos) return FakeReply::json(mistral_page(0, 100));
        // The caller gives up while the second page is on its way.
        cancel.cancel();
        auto later = FakeReply::json(mistral_page(100, 1));
        // The delay is far beyond the 15 s a list request may take, so this page cannot arrive in
        // time and the call has to end through the token.
        later.delay = std::chrono::hours(1);
        return later;
    });
    auto listed = mistral::list(http, key, cancel);
    ASSERT_FALSE(listed);
    // Cancelling differs from a later page answered with status 503: the 100 voices already read
    // are dropped. The message tells it apart from other network errors.
    EXPECT_EQ(listed.error(), ProviderError::network("the request was cancelled"));
}

TEST_F(VoicesAgainstFake, MistralVoiceRecords) {
    fake.reply(FakeReply::json(R"({"items":[{"id":"a","name":"Anna","languages":["de"],"x":{}},)"
                               R"({"id":"b","name":""},{"id":"c"}],"total_pages":1})"));
    auto listed = mistral::list(http, key);
    ASSERT_OK(listed);
    // The records keep what the service said: a missing name or language list stays empty, and the
    // unknown member "x" is ignored. Showing the id in place of a name is left to Tts::voices, as
    // the second half of this test checks.
    EXPECT_EQ(*listed, (std::vector<mistral::Voice>{{"a", "Anna", {"de"}}, {"b", "", {}}, {"c", "", {}}}));
    fake.reply(FakeReply::json(R"({"items":[{"id":"a","name":"Anna"},{"id":"b","name":""}]})"));
    auto options = tts.voices(TtsProviderId::Mistral, key);
    ASSERT_OK(options);
    EXPECT_EQ(*options, (Options{{"a", "Anna"}, {"b", "b"}}));
}

// The language part of a tag decides, in either case and with either separator: "EN_us" serves
// English and "de-DE" German. Voices are tried in list order and the first match wins. When
// nothing matches, as for Spanish with C and B, the first voice is taken; only an empty list gives
// no voice.
TEST(MistralPickVoice, Table) {
    using mistral::Voice;
    const Voice b{"B", "", {"EN_us"}};
    const Voice c{"C", "", {"de-DE"}};
    // Listed before C in its case, so that a comparison by first letter alone would wrongly return
    // "One" for German.
    const Voice one_letter{"One", "", {"e", "d"}};
    const Voice german_later{"G", "", {"fr", "DE"}};
    const struct {
        std::string name;
        std::vector<Voice> voices;
        ResponseLanguage language;
        std::optional<std::string> want;
    } cases[] = {
        {"German", {b, c}, ResponseLanguage::De, "C"},
        {"no language means English", {c, b}, ResponseLanguage::Auto, "B"},
        {"English", {c, b}, ResponseLanguage::En, "B"},
        {"no Spanish: the first voice", {c, b}, ResponseLanguage::Es, "C"},
        {"an empty list", {}, ResponseLanguage::En, std::nullopt},
        {"a one-letter language never matches", {one_letter, c}, ResponseLanguage::De, "C"},
        {"any of a voice's languages", {b, german_later}, ResponseLanguage::De, "G"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(mistral::pick_voice(t.voices, t.language), t.want);
    }
}

// One voice the service holds: one of its presets or one the account made.
struct Held {
    std::string id;
    std::string language;
    // False by default, so a preset can be written with just an id and a language.
    bool custom = false;
};

// The value of one query parameter, if the query has it.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // The loop walks the pairs between ampersands; min turns "not found" into the end of the
    // query, and the next start then lies past it and ends the loop. For "limit=100&offset=0" and
    // "offset", the first pair covers 0 to 8, the next starts at 10 and "0" is returned.
    for (size_t at = 0; at <= query.size();) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        // The equals sign is part of the comparison, so a longer parameter name with the same
        // start does not match. The value is returned as sent, without percent-decoding.
        if (pair.starts_with(std::string(name) + "=")) return std::string(pair.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The voice list as the service answers it: its entries carry no "type";
// the request's "type" (all when absent) decides which voices are listed,
// "limit" (10 when absent) and "offset" which of them.
FakeReply voice_list(const FakeRequest& r, const std::vector<Held>& held) {
    const std::string type = query_value(r.query, "type").value_or("all");
    // An unknown type is refused with 422 instead of being ignored, so a misspelt filter in a
    // request fails the test rather than quietly listing every voice.
    if (type != "all" && type != "preset" && type != "custom") {
        return FakeReply::json(R"({"detail":[{"type":"enum","loc":["query","type"],)"
                               R"("msg":"Input should be 'all', 'custom' or 'preset'","input":")" +
                                   type + R"("}]})",
                               422);
    }
    std::vector<const Held*> chosen;
    // For "preset" the right-hand comparison is false, so the voices that are not custom remain.
    // The filter runs before limit and offset, which therefore count positions among the chosen
    // voices, not among all of them.
    for (const Held& v : held)
        if (type == "all" || v.custom == (type == "custom")) chosen.push_back(&v);
    const size_t limit = std::stoul(query_value(r.query, "limit").value_or("10"));
    const size_t offset = std::stoul(query_value(r.query, "offset").value_or("0"));
    // Made an array explicitly: a default json value is null, and a list without voices would then
    // be sent as null instead of [].
    nlohmann::json items = nlohmann::json::array();
    for (size_t i = offset; i < chosen.size() && i < offset + limit; ++i) {
        const Held& v = *chosen[i];
        items.push_back({{"name", "Voice " + v.id},
                         {"slug", nullptr},
                         {"languages", nlohmann::json::array({v.language})},
                         {"gender", nullptr},
                         {"age", nullptr},
                         {"tags", nlohmann::json::array()},
                         {"color", nullptr},
                         {"description", nullptr},
                         {"retention_notice", 30},
                         {"id", v.id},
                         {"created_at", "2026-03-02T09:30:00Z"},
                         {"user_id", v.custom ? nlohmann::json("user-1") : nlohmann::json(nullptr)}});
    }
    // The totals describe the filtered list. Pages are rounded up: 101 voices at a limit of 100
    // give (101 + 99) / 100 = 2, and no voices give 0. Offset 100 is page 2.
    const nlohmann::json page = {{"items", items},
                                 {"total", chosen.size()},
                                 {"page", offset / limit + 1},
                                 {"page_size", limit},
                                 {"total_pages", (chosen.size() + limit - 1) / limit}};
    return FakeReply::json(page.dump());
}

TEST_F(VoicesAgainstFake, MistralVoiceForTakesOnlyThePresets) {
    const std::string german = "Das ist ein Text, und er ist nicht für die Katze, sondern für den Hund.";
    // The account's own voices come first and speak what the text needs.
    const std::vector<Held> held = {
        {"mine-en", "en_us", true}, {"mine-de", "de", true}, {"D", "de_de"}, {"E", "en-GB"}, {"F", "fr_fr"}};
    // answer() serves all the requests of this test, so the same voices back both voice_for and
    // the user's list. The lambda refers to held, which has to outlive those calls.
    fake.answer([&](const FakeRequest& r) { return voice_list(r, held); });
    // The presets are D, E and F in that order. E is not the first of them, so it can only be
    // chosen by its language; a choice from the unfiltered list would have met "mine-en" first.
    auto chosen = mistral::voice_for(http, key, "");
    ASSERT_OK(chosen);
    EXPECT_EQ(*chosen, "E");  // English for a text without a language
    chosen = mistral::voice_for(http, key, german);
    ASSERT_OK(chosen);
    EXPECT_EQ(*chosen, "D");
    // Each call lists the presets anew and sends no text.
    ASSERT_EQ(fake.request_count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        expect_list_request(fake.request(i), "/mistral/v1/audio/voices?limit=100&offset=0&type=preset");
        EXPECT_EQ(fake.request(i).header("Authorization"), "Bearer test-key-123");
    }

    // The voice list the user picks from still holds every voice.
    auto options = tts.voices(TtsProviderId::Mistral, key);
    ASSERT_OK(options);
    EXPECT_EQ(*options, (Options{{"mine-en", "Voice mine-en"},
                                 {"mine-de", "Voice mine-de"},
                                 {"D", "Voice D"},
                                 {"E", "Voice E"},
                                 {"F", "Voice F"}}));
    // Index 2 follows the two requests of voice_for. This target has no "type", which is why the
    // account's own voices are included.
    EXPECT_EQ(fake.request(2).target, mistral_target(0));
}

TEST_F(VoicesAgainstFake, MistralVoiceForPagesThroughThePresets) {
    std::vector<Held> held = {{"mine", "en", true}};
    for (int i = 0; i < 100; ++i) held.push_back({"fr" + std::to_string(i), "fr"});
    // This is the 101st preset, at offset 100, and so alone on the second page. If only the first
    // page were read, no preset would match English and the choice would fall back to "fr0".
    // "mine" is English too but must not be considered.
    held.push_back({"en", "en"});
    fake.answer([&](const FakeRequest& r) { return voice_list(r, held); });
    auto chosen = mistral::voice_for(http, key, "");
    ASSERT_OK(chosen);
    EXPECT_EQ(*chosen, "en");
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.request(1).target, "/mistral/v1/audio/voices?limit=100&offset=100&type=preset");
}

TEST_F(VoicesAgainstFake, MistralVoiceForWithoutPresets) {
    const std::string german = "Das ist ein Text, und er ist nicht für die Katze, sondern für den Hund.";
    const std::vector<Held> own = {{"mine-en", "en", true}, {"mine-de", "de", true}};
    fake.answer([&](const FakeRequest& r) { return voice_list(r, own); });
    // Only then does the choice fall to the account's own voices.
    auto chosen = mistral::voice_for(http, key, german);
    ASSERT_OK(chosen);
    // The language still decides among the account's own voices: "mine-en" comes first in the
    // list, yet the German text gets "mine-de".
    EXPECT_EQ(*chosen, "mine-de");
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.request(0).target, "/mistral/v1/audio/voices?limit=100&offset=0&type=preset");
    EXPECT_EQ(fake.request(1).target, "/mistral/v1/audio/voices?limit=100&offset=0&type=custom");

    testing::ProviderFake empty;
    empty.answer([](const FakeRequest& r) { return voice_list(r, {}); });
    const providers::Http h = empty.http();
    // With both lists empty there is no first voice to fall back on, so the call fails instead of
    // returning an id that does not exist. The count below shows that both types were asked for
    // first.
    EXPECT_ERROR_TEXT(mistral::voice_for(h, key, "text"), "the answer could not be read: Mistral lists no voice");
    EXPECT_EQ(empty.request_count(), 2u);

    testing::ProviderFake refusing;
    refusing.reply(FakeReply::json("", 401));
    const providers::Http r = refusing.http();
    auto refused = mistral::voice_for(r, key, "text");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::invalid_key());
    // A failed preset request is not treated as an empty list: the error is returned as it is and
    // the account's own voices are never asked for.
    EXPECT_EQ(refusing.request_count(), 1u);
}

}  // namespace
}  // namespace kelmor::tts
