// The assistant over an in-memory credential store and the loopback provider
// fake: what is read and sent for an action and for a summary.
#include "ai/assistant.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmor::assistant {
namespace {

using llm::LlmProviderId;
using secrets::KeyGroup;
using secrets::SecretName;
using testing::FakeReply;
using testing::SecretOp;

// Puts single spaces between the words and none at the ends, so n is the exact word count:
// words(3) gives "w w w" and words(0) an empty string. The cases at 199 and 200 words rely on
// that.
std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? " w" : "w";
    return out;
}

// Puts the text at choices[0].message.content. The innermost braces build objects and the extra
// pair around the message makes "choices" an array of one, which is the shape the answer is read
// from.
std::string mistral_answer(std::string_view text) {
    return json::dump_compact(json::Json{{"choices", {{{"message", {{"content", text}}}}}}});
}

constexpr std::string_view kFormatted = "### SUMMARY\nShort.\n### POINTS\n- p1\n### TODOS\n-";

// The constructor sets up a state in which a summary is allowed, so a test needs to change only
// the condition it is about. The framework builds a new fixture for each test, so keys, counts and
// settings do not carry over from one test to the next.
class AssistantTest : public ::testing::Test {
protected:
    AssistantTest() {
        settings_.ai.provider = LlmProviderId::Mistral;
        settings_.ai.auto_summary = true;
        settings_.data_processing_consent = true;
        // The blanks and the line break around the key are deliberate: a key stored this way must
        // still lead to a summary.
        store_->put_text(SecretName::api_key(KeyGroup::Mistral), " sk-m \n");
    }

    testing::ProviderFake fake_;
    std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
    // Members are initialised in the order they are declared, and this one is built from fake_ and
    // store_, so it has to stay below both.
    Assistant assistant_{fake_.http(), store_};
    settings::Settings settings_;
};

// Three conditions must hold together: the setting is on, the text has at least 200 words, and
// consent is an explicit yes. Each refused row breaks just one of them, so a failing row points to
// the check that was lost.
TEST_F(AssistantTest, SummaryIsMadeOnlyWhenOnLongEnoughAndConsented) {
    const struct {
        const char* name;
        bool auto_summary;
        size_t words;
        // Three states: an empty value means the user was not asked yet, and it must block the
        // summary just as false does.
        std::optional<bool> consent;
        bool made;
    } cases[] = {
        {"199 words", true, 199, true, false},
        {"200 words", true, 200, true, true},
        {"automatic summaries off", false, 400, true, false},
        {"consent declined", true, 400, false, false},
        {"consent not asked", true, 400, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.ai.auto_summary = c.auto_summary;
        settings_.data_processing_consent = c.consent;
        store_->reset_counts();
        // The fake keeps counting over all rows, so each row compares with the count taken just
        // before its own call.
        const size_t before = fake_.request_count();
        if (c.made) fake_.reply(FakeReply::json(mistral_answer(kFormatted)));
        const auto got = assistant_.summarize(settings_, words(c.words));
        ASSERT_OK(got);
        if (c.made) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ(json::dump_compact((*got)->to_json()), R"({"summary":"Short.","points":["p1"],"todos":[]})");
            EXPECT_EQ(fake_.request_count(), before + 1);
        } else {
            EXPECT_FALSE(got->has_value());
            // Zero store calls shows that the conditions are checked before the key is looked up:
            // a summary that will not be made must not touch the credential store.
            EXPECT_EQ(store_->total_calls(), 0u);
            EXPECT_EQ(fake_.request_count(), before);
        }
    }
}

TEST_F(AssistantTest, SummaryAsksWithTheTranscriptPromptsAndTheChosenModel) {
    settings_.ai.provider = LlmProviderId::OpenAi;
    settings_.ai.models = {{"openai", "gpt-4.1"}};
    settings_.ai.response_language = actions::ResponseLanguage::Es;
    store_->put_text(SecretName::api_key(KeyGroup::OpenAi), "sk-o");
    // The line breaks at both ends must reach the prompt untrimmed, so the user message below
    // starts with "<transcript>", an empty line and then the first word. They add nothing to the
    // word count, which stays at 200.
    const std::string text = "\n" + words(200) + "\n";
    // The Mistral helper serves here too, because the text of an OpenAI answer sits at the same
    // place in the JSON.
    fake_.reply(FakeReply::json(mistral_answer(kFormatted)));
    ASSERT_OK(assistant_.summarize(settings_, text));
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto seen = fake_.request(0);
    EXPECT_EQ(seen.target, "/openai/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-o");
    const auto body = json::Json::parse(seen.body);
    EXPECT_EQ(body.at("model"), "gpt-4.1");
    // The expected prompt comes from the same function the assistant is meant to use, so this
    // checks which language and text are passed on, not the wording of the prompt.
    EXPECT_EQ(body.at("messages").at(0).at("content"), summary::system_prompt(actions::ResponseLanguage::Es, text));
    EXPECT_EQ(body.at("messages").at(1).at("content"), "<transcript>\n" + text + "\n</transcript>");
}

TEST_F(AssistantTest, SummaryIsNothingWithoutKeyOrUsableAnswerAndFailsOnlyForStoreAndProvider) {
    const std::string text = words(250);
    using summary::Summary;
    // clang-format off
    const struct {
        const char* name;
        std::optional<std::string> stored;  // the Mistral entry
        std::optional<secrets::SecretError> store_failure;
        std::optional<std::string> answer;  // nothing: no request may be sent
        // Empty together with an empty error means the call succeeds and yields no summary, which
        // is not the same as a failure.
        std::optional<Summary> made;
        std::optional<std::string> error;
    } cases[] = {
        {"no key stored", {}, {}, {}, {}, {}},
        {"a blank key", " \n", {}, {}, {}, {}},
        {"no marker in the answer", "sk-m", {}, "Here is a summary without markers.", {}, {}},
        {"only to-dos", "sk-m", {}, "### TODOS\n- call", {}, {}},
        {"points without a summary text", "sk-m", {}, "### POINTS\n- p", Summary{"", {"p"}, {}}, {}},
        {"the store is unavailable", "sk-m", secrets::SecretError::unavailable("no bus"), {}, {},
         "no credential store is available on this system: no bus"},
        {"the key is not text", "\xff\xfe", {}, {}, {}, "the stored API key is not text"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a working store without a Mistral entry. Otherwise the key from the
        // fixture, or the key or failure of an earlier row, could decide the result.
        store_->heal();
        store_->erase(SecretName::api_key(KeyGroup::Mistral));
        if (c.stored) store_->put_text(SecretName::api_key(KeyGroup::Mistral), *c.stored);
        if (c.store_failure) store_->fail(SecretOp::Get, *c.store_failure);
        const size_t before = fake_.request_count();
        if (c.answer) fake_.reply(FakeReply::json(mistral_answer(*c.answer)));
        const auto got = assistant_.summarize(settings_, text);
        // Rows that stop at the key expect the count unchanged, so a missing, blank or unreadable
        // key must end the call before anything is sent.
        EXPECT_EQ(fake_.request_count(), before + (c.answer ? 1 : 0));
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), AssistantError::Kind::Secret);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            ASSERT_OK(got);
            EXPECT_EQ(*got, c.made);
        }
    }

    // The last row left a key that is not text, so a good one has to be put back before the
    // provider failure can be reached.
    store_->heal();
    store_->put_text(SecretName::api_key(KeyGroup::Mistral), "sk-m");
    // The error body quotes the key on purpose. The message expected below is a fixed sentence, so
    // neither the body nor the key may show up in it.
    fake_.reply(FakeReply::json(R"({"message":"sk-m is out of credit"})", 429));
    const auto failed = assistant_.summarize(settings_, text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), AssistantError::Kind::Provider);
    EXPECT_EQ(failed.error().message(), "the provider is busy, try again later");
}

TEST_F(AssistantTest, ActionsAndSummariesRunAtTheSameTime) {
    // The fake answers each request only once both have arrived; two calls
    // that cannot overlap fail after the wait instead of hanging.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    fake_.answer([&](const testing::FakeRequest&) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Waiting releases the lock, which lets the second request in to raise the count to 2 and
        // wake the first. The second then finds the condition already true and does not wait.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; }))
            return FakeReply::json(R"({"message":"the other request never came"})", 400);
        return FakeReply::json(mistral_answer(kFormatted));
    });
    // Starts out as an error, so the check after the join can pass only if the thread really
    // stored a success.
    Result<AiOutcome, AssistantError> action = unexpected(AssistantError::no_text());
    std::thread other(
        [&] { action = assistant_.run(settings_, actions::Action::fixed(actions::Action::Kind::Todos), "x"); });
    const auto summary = assistant_.summarize(settings_, words(200));
    // The join must come before action is read, since the other thread writes it, and before the
    // first ASSERT, since an early return with the thread still joinable would end the program.
    other.join();
    ASSERT_OK(action);
    EXPECT_EQ(action->kind, AiOutcome::Kind::Done);
    ASSERT_OK(summary);
    EXPECT_TRUE(summary->has_value());
    // One key read for each of the two calls: the key is fetched anew and not kept between them.
    EXPECT_EQ(store_->calls(SecretOp::Get), 2u);
}

}  // namespace
}  // namespace kelmor::assistant
