// The AI commands and the model lists through the real bridge: the program's
// start-up with the command test page in its window, driven by WebDriver, its
// provider services a loopback fake that checks each request, its keys in
// memory.
#include "support/desktop.h"
#include "support/provider_fake.h"
#include "support/webdriver.h"

#include <gtest/gtest.h>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::testing::Desktop;
using platform::testing::WebDriver;
using kelmor::testing::FakeReply;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;

// A test calls open() before raw or value, since driver_ is null until then. raw returns the
// bridge's answer as text, and value builds on it for commands that must succeed.
class AiWindowTest : public ::testing::Test {
protected:
    // Starts the host with its provider addresses pointing at the fake and returns once the page
    // shows #ready. A failed assertion here leaves only open(), not the test that called it.
    void open() {
        driver_ = std::make_unique<WebDriver>(desktop_);
        auto session = driver_->start_session(kHost, {"--commands", "--provider-root", fake_.root()});
        ASSERT_TRUE(session) << session.error();
        auto ready = driver_->find("#ready");
        ASSERT_TRUE(ready) << ready.error();
    }
    std::string raw(const std::string& cmd, const json& args = json::object()) {
        // From outside in, the arrays are the script's arguments, a batch of one command, and the
        // pair of name and arguments. json::array is spelled out because plain braces round a
        // string and a value could become an object. arguments[1] is the callback WebDriver
        // appends; it receives the answers.
        auto r = driver_->execute_async("window.send(arguments[0]).then(arguments[1]);",
                                        json::array({json::array({json::array({cmd, args})})}));
        // ASSERT macros need a void function, so the failure is recorded here and an empty string
        // returned, which matches no expected answer.
        EXPECT_TRUE(r) << r.error();
        if (!r || !r->is_array() || r->empty()) return {};
        return r->at(0).get<std::string>();
    }
    ordered_json value(const std::string& cmd, const json& args = json::object()) {
        const auto envelope = ordered_json::parse(raw(cmd, args));
        EXPECT_EQ(envelope.at("ok"), true) << envelope.dump();
        // An envelope without "value" gives null, so commands that return nothing can be called
        // this way too.
        return envelope.value("value", ordered_json());
    }

    // Members are destroyed in reverse order, so the driver goes before the fake and the desktop
    // it was made with.
    Desktop desktop_;
    kelmor::testing::ProviderFake fake_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(AiWindowTest, AnActionRunsAgainstTheProviderAndAnswersThePage) {
    open();
    // The key is there first, so the missing consent alone holds the next command back.
    ASSERT_EQ(value("test_key_put", {{"group", "mistral"}, {"key", "sk-window"}}), true);
    // Without a consent answer nothing is sent.
    EXPECT_EQ(raw("ai_run", {{"action", {{"kind", "todos"}}}, {"text", "buy milk"}}),
              R"({"ok":true,"value":{"kind":"needsConsent"}})");
    EXPECT_EQ(fake_.request_count(), 0u);

    value("consent_set", {{"consent", true}});
    fake_.reply(FakeReply::json(R"({"choices":[{"message":{"content":"\n- buy milk\n"}}]})"));
    // The custom instruction takes the place of a built-in prompt, and the line breaks round the
    // model's answer are trimmed.
    EXPECT_EQ(
        raw("ai_run", {{"action", {{"kind", "custom"}, {"instruction", "List the to-dos."}}}, {"text", "buy milk"}}),
        R"({"ok":true,"value":{"kind":"done","text":"- buy milk"}})");
    // Exactly one, which shows again that the call without consent sent nothing, and makes
    // request(0) valid.
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto seen = fake_.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-window");
    // Holds the version, so it changes together with the one in the application configuration.
    EXPECT_EQ(seen.header("User-Agent"), "Kelmor-Desktop/1.0.1");
    const auto body = json::parse(seen.body);
    EXPECT_EQ(body.at("model"), "mistral-small-latest");
    EXPECT_TRUE(body.at("messages")
                    .at(1)
                    .at("content")
                    .get<std::string>()
                    .starts_with("List the to-dos.\n\n<text>\nbuy milk\n</text>"));

    fake_.reply(FakeReply::json(R"({"error":{"message":"sk-window has no credit"}})", 402));
    // The provider repeats the key in its message; it has to be masked in both detail and message
    // before the page sees it.
    EXPECT_EQ(raw("ai_run", {{"action", {{"kind", "summarize"}}}, {"text", "x"}}),
              R"({"ok":false,"error":{"code":"api","detail":"*** has no credit","kind":"ai",)"
              R"("message":"the provider answered 402: *** has no credit"}})");
}

// No key and no consent are set at first. An ai_run whose body ran would answer needsConsent, so
// an argument error proves that the arguments were read before it.
TEST_F(AiWindowTest, ArgumentsAreReadBeforeTheBodyAndTheProviderLeniently) {
    open();
    // clang-format off
    const struct {
        const char* cmd;
        json args;
        // The beginning of the message. Where it ends in a colon and a blank, the reader's own
        // detail follows and is not compared.
        std::string error;
    } refused[] = {
        {"ai_run", {{"action", {{"kind", "shout"}}}, {"text", "x"}}, "invalid args `action` for command `ai_run`: "},
        {"ai_run", {{"text", "x"}}, "invalid args `action` for command `ai_run`: command ai_run missing required key action"},
        {"ai_run", {{"action", {{"kind", "todos"}}}, {"text", 5}},
         "invalid args `text` for command `ai_run`: invalid type: "},
        {"ai_summary", json::object(), "invalid args `text` for command `ai_summary`: command ai_summary missing required key text"},
        {"llm_models", json::object(), "invalid args `provider` for command `llm_models`: command llm_models missing required key provider"},
    };
    // clang-format on
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args.dump());
        const auto envelope = json::parse(raw(r.cmd, r.args));
        EXPECT_EQ(envelope.at("ok"), false);
        // Argument errors are plain strings, while errors from a command's body are objects with a
        // kind. Fatal, because reading an object as a string below would throw.
        ASSERT_TRUE(envelope.at("error").is_string()) << envelope.dump();
        EXPECT_TRUE(envelope.at("error").get<std::string>().starts_with(r.error)) << envelope.dump();
    }
    EXPECT_EQ(fake_.request_count(), 0u);

    // Short text: no summary, and no error.
    EXPECT_EQ(raw("ai_summary", {{"text", "too short"}}), R"({"ok":true,"value":null})");

    EXPECT_EQ(raw("llm_models", {{"provider", "gemini"}}),
              R"({"ok":false,"error":{"code":"missingKey","group":"google","kind":"dictation",)"
              R"("message":"no API key is stored for google"}})");
    ASSERT_EQ(value("test_key_put", {{"group", "mistral"}, {"key", "sk-m"}}), true);
    // A handler, since the loop below sends several requests that all need this answer. It lists
    // m-b before m-a, so the expected order shows the sorting.
    fake_.answer([](const kelmor::testing::FakeRequest&) {
        return FakeReply::json(R"({"data":[{"id":"m-b","capabilities":{"completion_chat":true}},)"
                               R"({"id":"m-a","capabilities":{"completion_chat":true}}]})");
    });
    // A wrong case, an unknown name, a number and null are all read as Mistral. Null is a present
    // argument; leaving the provider out was refused above.
    for (const json& provider : {json("OpenAI"), json("nobody"), json(3), json(nullptr)}) {
        SCOPED_TRACE(provider.dump());
        EXPECT_EQ(raw("llm_models", {{"provider", provider}}), R"({"ok":true,"value":["m-a","m-b"]})");
    }
    for (const auto& r : fake_.requests()) {
        EXPECT_EQ(r.target, "/mistral/v1/models");
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-m");
    }
    // One for each value in the loop, so the list is fetched anew each time; the missing Gemini
    // key sent none.
    EXPECT_EQ(fake_.request_count(), 4u);
}

TEST_F(AiWindowTest, SpeechToTextModelsOfEveryProviderNeedItsKey) {
    open();
    EXPECT_EQ(raw("stt_models"), R"({"ok":false,"error":"invalid args `provider` for command `stt_models`: )"
                                 R"(command stt_models missing required key provider"})");
    // Every provider needs its group's key, the fixed lists too.
    const struct {
        const char* provider;
        // The key group need not share the provider's name: gemini and google both use the group
        // google.
        const char* group;
    } groups[] = {{"openai", "openai"},
                  {"gemini", "google"},
                  {"mistral", "mistral"},
                  {"google", "google"},
                  {"elevenlabs", "elevenlabs"}};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.provider);
        EXPECT_EQ(raw("stt_models", {{"provider", g.provider}}),
                  std::string(R"({"ok":false,"error":{"code":"missingKey","group":")") + g.group +
                      R"(","kind":"dictation","message":"no API key is stored for )" + g.group + R"("}})");
    }
    EXPECT_EQ(fake_.request_count(), 0u);

    // The google key is stored twice with the same value, which does no harm.
    for (const auto& g : groups)
        ASSERT_EQ(value("test_key_put", {{"group", g.group}, {"key", std::string("sk-") + g.group}}), true);
    fake_.answer([](const kelmor::testing::FakeRequest& r) {
        if (r.target == "/openai/v1/models")
            return FakeReply::json(R"({"data":[{"id":"whisper-1"},{"id":"gpt-5"},{"id":"gpt-4o-transcribe"}]})");
        // Answers every target but OpenAI's. The repeated voxtral id must come back once, and
        // mistral-large-latest not at all.
        return FakeReply::json(R"({"data":[{"id":"voxtral-mini-latest"},{"id":"mistral-large-latest"},)"
                               R"({"id":"voxtral-mini-latest"}]})");
    });
    const struct {
        // JSON rather than a string, so that a row can pass a number.
        json provider;
        std::string answer;
    } lists[] = {
        {"openai", R"(["gpt-4o-transcribe","whisper-1"])"},
        {"mistral", R"(["voxtral-mini-latest"])"},
        {"gemini", R"(["gemini-3.5-flash-lite","gemini-3.8-flash"])"},
        {"google", R"(["latest_long","latest_short"])"},
        {"elevenlabs", R"(["scribe_v2"])"},
        // Any other choice means Mistral, as the settings read it.
        {"Gemini", R"(["voxtral-mini-latest"])"},
        {7, R"(["voxtral-mini-latest"])"},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.provider.dump());
        // Names are matched with their case: "gemini" gives its fixed list, "Gemini" falls back to
        // Mistral's.
        EXPECT_EQ(raw("stt_models", {{"provider", l.provider}}), R"({"ok":true,"value":)" + l.answer + "}");
    }
    // Only the two asked providers sent a request, each with its own key.
    ASSERT_EQ(fake_.request_count(), 4u);
    // Requests are stored in the order of the rows, so the first belongs to openai.
    EXPECT_EQ(fake_.request(0).method, "GET");
    EXPECT_EQ(fake_.request(0).target, "/openai/v1/models");
    EXPECT_EQ(fake_.request(0).header("Authorization"), "Bearer sk-openai");
    // The rows "mistral", "Gemini" and 7. The fixed lists between them sent nothing and leave no
    // gap in the numbering.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(fake_.request(i).target, "/mistral/v1/models");
        EXPECT_EQ(fake_.request(i).header("Authorization"), "Bearer sk-mistral");
    }

    // A provider's refusal comes back as the dictation error, as the other lists give theirs.
    fake_.answer([](const kelmor::testing::FakeRequest&) { return FakeReply::json(R"({"error":"no"})", 401); });
    // A 401 becomes invalidKey with a fixed message and no detail, so the provider's "no" does not
    // reach the page.
    EXPECT_EQ(raw("stt_models", {{"provider", "openai"}}),
              R"({"ok":false,"error":{"code":"invalidKey","kind":"dictation","message":"the API key was rejected"}})");
}

}  // namespace
}  // namespace kelmor::desktop::testing
