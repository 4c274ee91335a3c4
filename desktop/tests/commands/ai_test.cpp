// The AI commands over an in-memory credential store that counts its calls
// and the loopback provider fake that records every request: what is read,
// what is sent and the answer or error object the page gets.
#include "commands/ai.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelmor::desktop::commands {
namespace {

using actions::Action;
using llm::LlmProviderId;
using secrets::KeyGroup;
using secrets::SecretName;
using testing::FakeReply;
using testing::SecretOp;

// Gives the JSON text of a result so that a test can compare success and failure with one string.
// An error goes through to_reply, as it does for the page.
template <typename R>
std::string outcome(const R& r) {
    if (!r) return to_reply(r.error()).str();
    // Chosen at compile time: a value with its own to_json uses it, and others, such as a bool or
    // a list of strings, convert directly, so false becomes "false".
    if constexpr (requires { r->to_json(); }) return json::dump_compact(r->to_json());
    else return json::dump_compact(json::Json(*r));
}

// The smallest chat completion body these tests need. The extra braces round the message make
// "choices" an array of one object, and the dump escapes line breaks and quotes in the text.
std::string chat_answer(std::string_view text) {
    return json::dump_compact(json::Json{{"choices", {{{"message", {{"content", text}}}}}}});
}

// A case names just the keys it wants stored. An unset member leaves its group without a key,
// which is a different case from a blank string: that one is stored as it is.
struct Keys {
    std::optional<std::string> openai = {}, google = {}, mistral = {};
};

// Each test gets a new fixture, so settings, keys and recorded requests do not pass from one test
// to the next. Within a test they stay, which is why configure and store_keys overwrite what an
// earlier step left.
class AiCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = AppState::load(dir_ / "settings.json");
        ASSERT_OK(state);
        state_ = std::make_unique<AppState>(std::move(*state));
        // The services talk to the loopback fake and share store_ with the fixture, so a test can
        // fill the store, make it fail and count its calls from outside.
        auto made = Services::create(dir_.path(), fake_.endpoints(), store_);
        ASSERT_OK(made);
        services_ = std::move(*made);
    }
    // Sets the consent and the three AI settings the tests vary, and keeps the other settings. The
    // defaults count as values too: leaving out models clears the earlier ones, and leaving out
    // auto_summary turns it back on. A consent of nullopt means the user has not been asked.
    void configure(std::optional<bool> consent, LlmProviderId provider, settings::StringMap models = {},
                   bool auto_summary = true) {
        auto s = state_->settings();
        s.ai.provider = provider;
        s.ai.models = std::move(models);
        s.ai.auto_summary = auto_summary;
        ASSERT_OK(state_->replace_settings(s));
        ASSERT_OK(state_->set_consent(consent));
    }
    // Makes the store hold exactly the given keys among these three groups. Erasing first matters
    // in the table test, where a key from the case before would otherwise hide a missing one.
    void store_keys(const Keys& keys) {
        for (const auto& [group, key] :
             {std::pair{KeyGroup::OpenAi, keys.openai}, std::pair{KeyGroup::Google, keys.google},
              std::pair{KeyGroup::Mistral, keys.mistral}}) {
            store_->erase(SecretName::api_key(group));
            if (key) store_->put_text(SecretName::api_key(group), *key);
        }
        // Last, so that the tests count the command's own store calls and not the erasing and
        // storing done here.
        store_->reset_counts();
    }

    testing::TempDir dir_;
    testing::ProviderFake fake_;
    std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Services> services_;
};

// The cases follow the order of the decisions: text, consent, key, request. Each early case also
// leaves a later condition unmet or a later resource ready, so a swapped order changes the answer.
// The first one has blank text and no consent: checking consent first would give needsConsent
// instead of emptyText.
TEST_F(AiCommands, RunDecidesInOrderAndReadsAndSendsOnlyWhatItMust) {
    const Action summarize = Action::fixed(Action::Kind::Summarize);
    // clang-format off
    const struct {
        const char* name;
        std::optional<bool> consent;
        LlmProviderId provider;
        settings::StringMap models;
        Keys keys;
        std::string text;
        std::optional<FakeReply> reply;  // nothing: no request may be sent
        std::string want;
        // Reads of the store the case allows: 0 when the text or the consent already decides, 1
        // once the key is looked up, even if none is found.
        size_t store_reads = 0;
        // What the one request must hold: its target, model and user prompt.
        std::string target = {}, model = {}, user_prompt = {};
    } cases[] = {
        {"blank text comes before the consent", std::nullopt, LlmProviderId::Mistral, {}, {.mistral = "sk-m"},
         " \n\t\u3000\n", {}, R"({"code":"emptyText","kind":"ai","message":"there is no text"})", 0},
        {"consent not asked reads no key", std::nullopt, LlmProviderId::Mistral, {}, {}, "hello", {},
         R"({"kind":"needsConsent"})", 0},
        {"declined is an error even without a key", false, LlmProviderId::Mistral, {}, {}, "hello", {},
         R"({"code":"consentDeclined","kind":"ai","message":"sending to a service is declined"})", 0},
        {"gemini needs the google key", true, LlmProviderId::Gemini, {}, {.openai = "sk-o", .mistral = "sk-m"},
         "hello", {},
         R"({"code":"missingKey","group":"google","kind":"ai","message":"no API key is stored for google"})", 1},
        {"a blank stored key is no key", true, LlmProviderId::OpenAi, {}, {.openai = " \n"}, "hello", {},
         R"({"code":"missingKey","group":"openai","kind":"ai","message":"no API key is stored for openai"})", 1},
        {"blank lines stay inside the delimiters", true, LlmProviderId::Mistral, {}, {.mistral = "sk-m"},
         "\n\n  hello\n\n", FakeReply::json(chat_answer(" done \n")), R"({"kind":"done","text":"done"})", 1,
         "/mistral/v1/chat/completions", "mistral-small-latest",
         "Summarize this text concisely, keeping the most important points:\n\n<text>\n\n\n  hello\n\n\n</text>"},
        {"an empty model entry takes the default", true, LlmProviderId::OpenAi, {{"openai", ""}, {"mistral", "m-x"}},
         {.openai = "sk-o"}, "hello", FakeReply::json(chat_answer("ok")), R"({"kind":"done","text":"ok"})", 1,
         "/openai/v1/chat/completions", "gpt-6-luna"},
        {"a stored model is used as it is", true, LlmProviderId::Mistral, {{"mistral", " m-x "}}, {.mistral = "sk-m"},
         "hello", FakeReply::json(chat_answer("ok")), R"({"kind":"done","text":"ok"})", 1,
         "/mistral/v1/chat/completions", " m-x "},
        {"the provider's message unchanged", true, LlmProviderId::Mistral, {}, {.mistral = "sk-m"}, "hello",
         FakeReply::json(R"({"error":{"message":"Model `m` for sk-m is not \"ready\""}})", 400),
         R"({"code":"api","detail":"Model `m` for *** is not \"ready\"","kind":"ai",)"
         R"("message":"the provider answered 400: Model `m` for *** is not \"ready\""})",
         1, "/mistral/v1/chat/completions", "mistral-small-latest"},
        {"a refusal", true, LlmProviderId::Mistral, {}, {.mistral = "sk-m"}, "hello",
         FakeReply::json(R"({"choices":[]})"),
         R"({"code":"noAnswer","kind":"ai","message":"the model returned no answer"})", 1,
         "/mistral/v1/chat/completions", "mistral-small-latest"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.consent, c.provider, c.models);
        store_keys(c.keys);
        // The fake counts over all cases, so this number is both the base for the comparison below
        // and the index of the request this case sends.
        const size_t before = fake_.request_count();
        if (c.reply) fake_.reply(*c.reply);
        // The whole JSON text is compared, key order included. The answer " done \n" is expected
        // back as "done", and a key that the provider repeats in its message comes back as ***.
        EXPECT_EQ(outcome(ai_run(*state_, *services_, summarize, c.text)), c.want);
        EXPECT_EQ(store_->total_calls(), c.store_reads);
        // With the total equal to the number of reads, the command cannot have written or erased
        // anything either.
        EXPECT_EQ(store_->calls(SecretOp::Get), c.store_reads);
        // Fatal, because request(before) below needs that request to exist.
        ASSERT_EQ(fake_.request_count(), before + (c.reply ? 1 : 0));
        if (!c.reply) continue;
        const auto seen = fake_.request(before);
        EXPECT_EQ(seen.target, c.target);
        const auto body = json::Json::parse(seen.body);
        // An empty entry for the provider gives the default model, while " m-x " is sent with its
        // blanks.
        EXPECT_EQ(body.at("model"), c.model);
        // The language line may follow the closing delimiter.
        const auto user = body.at("messages").at(1).at("content").get<std::string>();
        // Cases that leave user_prompt empty check nothing here, since every string starts with an
        // empty one. In the case that sets it, the text "\n\n  hello\n\n" gains one line break on
        // each side, so three stand before the indented hello and three after it.
        EXPECT_TRUE(user.starts_with(c.user_prompt)) << user;
    }
}

TEST_F(AiCommands, RunWithAFailingStoreSendsNothing) {
    configure(true, LlmProviderId::Mistral);
    store_keys({.mistral = "sk-m"});
    // Set once the key is stored and the consent given, so the failing read is the only thing left
    // to stop the command.
    store_->fail(SecretOp::Get, secrets::SecretError::refused("locked"));
    EXPECT_EQ(outcome(ai_run(*state_, *services_, Action::custom("x"), "hello")),
              R"({"code":"keychain","detail":"locked","kind":"ai","message":"the credential store refused: locked"})");
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AiCommands, SummaryIsNullUnlessMadeAndFailsAsAnAiError) {
    std::string text;
    // 200 words, 1000 characters. Too short a text gives null as well, and the null checks below
    // would then pass whatever the settings say.
    for (int i = 0; i < 200; ++i) text += "word ";
    store_keys({.mistral = "sk-m"});

    configure(true, LlmProviderId::Mistral, {}, /*auto_summary=*/false);
    // The map turns a summary into true and null into false but lets an error through unchanged,
    // so "false" proves a success without a summary.
    EXPECT_EQ(outcome(ai_summary(*state_, *services_, text).map([](auto s) { return s.has_value(); })), "false");
    // A declined consent is no error here, unlike in ai_run, which answers consentDeclined.
    configure(false, LlmProviderId::Mistral);
    EXPECT_EQ(outcome(ai_summary(*state_, *services_, text).map([](auto s) { return s.has_value(); })), "false");
    // Covers both calls above: a key is stored, yet neither looks for it.
    EXPECT_EQ(store_->total_calls(), 0u);
    EXPECT_EQ(fake_.request_count(), 0u);

    configure(true, LlmProviderId::Mistral);
    fake_.reply(FakeReply::json(chat_answer("### SUMMARY\nS.\n### POINTS\n- a\n### TODOS\n- b")));
    const auto made = ai_summary(*state_, *services_, text);
    ASSERT_OK(made);
    // Two layers: the command succeeded, and it made a summary.
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ(json::dump_compact((*made)->to_json()), R"({"summary":"S.","points":["a"],"todos":["b"]})");
    fake_.reply(FakeReply::json("{}", 503));
    EXPECT_EQ(outcome(ai_summary(*state_, *services_, text).map([](auto s) { return s.has_value(); })),
              R"({"code":"overloaded","detail":"{}","kind":"ai","message":"the provider is overloaded: {}"})");
}

TEST_F(AiCommands, ModelListsNeedOnlyTheKey) {
    // No consent and no settings are looked at.
    configure(std::nullopt, LlmProviderId::OpenAi);
    store_keys({.google = "g-key"});
    // This list is fixed and needs no request, yet the key is still read and must be there.
    EXPECT_EQ(outcome(llm_models(*services_, LlmProviderId::Gemini)),
              R"(["gemini-3.8-flash","gemini-3.5-flash","gemini-3.5-flash-lite"])");
    EXPECT_EQ(store_->calls(SecretOp::Get), 1u);
    EXPECT_EQ(fake_.request_count(), 0u);

    // Also removes the google key, so the same call now fails. Its error kind is "dictation",
    // where ai_run gives "ai" for a missing key.
    store_keys({.openai = "sk-o"});
    EXPECT_EQ(
        outcome(llm_models(*services_, LlmProviderId::Gemini)),
        R"({"code":"missingKey","group":"google","kind":"dictation","message":"no API key is stored for google"})");
    fake_.reply(FakeReply::json(R"({"data":[{"id":"gpt-5"},{"id":"tts-1"},{"id":"gpt-4.1"}]})"));
    // tts-1 is left out and the rest is sorted, so gpt-5, tts-1, gpt-4.1 becomes gpt-4.1, gpt-5.
    EXPECT_EQ(outcome(llm_models(*services_, LlmProviderId::OpenAi)), R"(["gpt-4.1","gpt-5"])");
    EXPECT_EQ(fake_.request(0).header("Authorization"), "Bearer sk-o");

    // The same name twice in one object makes the whole answer a bad one; neither id is picked.
    fake_.reply(FakeReply::json(R"({"data":[{"id":"gpt-5","id":"x"}]})"));
    const auto bad = llm_models(*services_, LlmProviderId::OpenAi);
    ASSERT_FALSE(bad.has_value());
    const auto error = bad.error().to_json();
    EXPECT_EQ(error.at("kind"), "dictation");
    EXPECT_EQ(error.at("code"), "badAnswer");

    store_->fail(SecretOp::Get, secrets::SecretError::unavailable("no bus"));
    EXPECT_EQ(outcome(llm_models(*services_, LlmProviderId::OpenAi)),
              R"({"code":"keychain","detail":"no bus","kind":"keys",)"
              R"("message":"no credential store is available on this system: no bus"})");
    // The two OpenAI lists above; the failing store stopped the last call before a third request.
    EXPECT_EQ(fake_.request_count(), 2u);
}

}  // namespace
}  // namespace kelmor::desktop::commands
