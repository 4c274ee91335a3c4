/*
 * Follows both directions of the bridge between page and program without opening a window. Command
 * tests pass message text to a table and compare the complete reply envelopes; handlers meant for
 * other threads land in queues that the test empties itself, so the order of events is fixed.
 * Argument reading is tested directly on a call object. Event tests run the generated script in a
 * bare JavaScript context and look at what the page's function received.
 */
#include "platform/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <stdexcept>

namespace kelmor::platform {
namespace {

// A command table whose runners only queue jobs, so a test sees where each
// handler was sent and runs it when it likes.
class CommandTableTest : public ::testing::Test {
protected:
    // The first runner serves RunOn::task and the second RunOn::blocking. The last argument is the
    // grant: the window "main" may use the operation "plugin:window|minimize" and no other.
    CommandTableTest()
        : table_({[this](std::function<void()> job) { tasks_.push_back(std::move(job)); },
                  [this](std::function<void()> job) { blocking_.push_back(std::move(job)); }},
                 {{"main"}, {"plugin:window|minimize"}}) {}

    // Dispatches and returns the replies given so far.
    std::vector<std::string> send(std::string_view message, Caller caller = {"main", true}) {
        // Replies from earlier sends are dropped here. The returned copy holds only what was
        // answered during dispatch; a queued job answers later, so its reply has to be read from
        // replies_ after the job has run.
        replies_.clear();
        table_.dispatch(message, caller, [this](std::string r) { replies_.push_back(std::move(r)); });
        return replies_;
    }
    // A refusal is a plain text in the error envelope, so tests compare the whole reply and not
    // just the message.
    static std::vector<std::string> error(const std::string& text) { return {error_envelope(JsonText::string(text))}; }

    std::vector<std::function<void()>> tasks_, blocking_;
    std::vector<std::string> replies_;
    // Declared after the queues and replies, so it is built after them and destroyed before them;
    // its runners push into those members.
    CommandTable table_;
};

TEST_F(CommandTableTest, EachHandlerRunsWhereItWasRegistered) {
    int ran = 0;
    auto handler = [&](const Call& c) -> Answer {
        ++ran;
        return JsonText::of(c.args());
    };
    table_.add("on_main", RunOn::main, handler);
    table_.add("as_task", RunOn::task, handler);
    table_.add("blocking", RunOn::blocking, handler);

    // The members come back as a, b although they were sent as b, a, because the arguments are
    // held in a nlohmann::json object, which sorts its keys.
    EXPECT_EQ(send(R"({"cmd":"on_main","args":{"b":1,"a":2}})"),
              std::vector<std::string>{R"({"ok":true,"value":{"a":2,"b":1}})"});
    // Missing arguments and null arguments both reach the handler as an empty object, as the two
    // replies at the end show.
    EXPECT_EQ(send(R"({"cmd":"as_task"})"), std::vector<std::string>{});
    EXPECT_EQ(send(R"({"cmd":"blocking","args":null})"), std::vector<std::string>{});
    ASSERT_EQ(tasks_.size(), 1u);
    ASSERT_EQ(blocking_.size(), 1u);
    // Only the main handler has run so far, inside dispatch itself; the other two wait in their
    // queues.
    EXPECT_EQ(ran, 1);
    tasks_[0]();
    blocking_[0]();
    EXPECT_EQ(ran, 3);
    // The last send cleared the list, so it holds just these two replies, in the order in which
    // the jobs were run.
    EXPECT_EQ(replies_, (std::vector<std::string>{R"({"ok":true,"value":{}})", R"({"ok":true,"value":{}})"}));
}

// Names are matched exactly, so neither another case nor a longer name reaches "known". Each
// refusal is answered once and at once, before dispatch returns, which is why send can return it.
TEST_F(CommandTableTest, RefusesWhatItCannotRunWithoutRunningAnything) {
    bool ran = false;
    table_.add("known", RunOn::main, [&](const Call&) -> Answer {
        ran = true;
        return JsonText::null();
    });
    const struct {
        const char* message;
        const char* error;
    } cases[] = {
        {R"({"cmd":"x"})", "Command x not found"},
        {R"({"cmd":"Known"})", "Command Known not found"},
        {R"({"cmd":"known-"})", "Command known- not found"},
        {"not json", "the command message is not a JSON object"},
        {"[1]", "the command message is not a JSON object"},
        {R"({"args":{}})", "the command message has no command name"},
        {R"({"cmd":7})", "the command message has no command name"},
        {R"({"cmd":"known","args":[1]})", "the arguments of command known are not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(send(c.message), error(c.error));
    }
    // Another origin's page may call nothing at all.
    EXPECT_EQ(send(R"({"cmd":"known"})", {"main", false}),
              error("commands are accepted only from the application's own page"));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(tasks_.empty() && blocking_.empty());
}

// A message nested past the bound is refused before any value of it is
// built deeper than that; one at the bound runs.
TEST_F(CommandTableTest, NestingIsBoundedBeforeAnythingRuns) {
    int ran = 0;
    table_.add("known", RunOn::task, [&](const Call& call) -> Answer {
        ++ran;
        return JsonText::of(call.arg<nlohmann::json>("draft").value_or(nullptr));
    });
    // The message, its arguments and `levels` more levels of arrays or objects.
    const auto message = [](size_t levels, bool objects) {
        std::string open, close;
        for (size_t i = 0; i < levels; ++i) {
            open += objects ? R"({"a":)" : "[";
            close += objects ? "}" : "]";
        }
        return R"({"cmd":"known","args":{"draft":)" + open + "1" + close + "}}";
    };
    // The message and its arguments are two levels already, so 510 more reach the bound of 512
    // exactly, and 511 make 513, the first depth refused. The number in the middle adds no level.
    const std::string too_deep = "the command message is nested deeper than 512 levels";
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        // Depths far past the bound must get the same answer as the first one past it. Work that
        // recursed once for each level could run out of stack on these.
        for (const size_t levels : {511u, 12'000u, 28'000u, 100'000u})
            EXPECT_EQ(send(message(levels, objects)), error(too_deep)) << levels;
        EXPECT_TRUE(tasks_.empty());
        // Nothing is answered yet because the handler is a task; it has only been queued.
        ASSERT_TRUE(send(message(510, objects)).empty());
        ASSERT_EQ(tasks_.size(), 1u);
        tasks_.front()();
        // Emptied so that the pass with objects starts with no jobs and finds its own at the
        // front.
        tasks_.clear();
        ASSERT_EQ(replies_.size(), 1u);
        EXPECT_TRUE(replies_[0].starts_with(R"({"ok":true,"value":)")) << replies_[0].substr(0, 80);
    }
    // One run for each shape, both at the bound; none of the deeper messages added to the count.
    EXPECT_EQ(ran, 2);
}

TEST_F(CommandTableTest, TextsThatAreNotWellFormedAreReadWithReplacements) {
    table_.add("echo", RunOn::main, [](const Call& c) -> Answer { return JsonText::of(c.args()); });
    // The UTF-8 form of U+FFFD, the replacement character. A sequence that breaks off, such as
    // \xe2\x82, becomes one of these as a whole, not one for each byte.
    const std::string fffd = "\xEF\xBF\xBD";
    // clang-format off
    const struct {
        std::string text;  // inside the JSON string, as sent
        std::string read;  // the text the handler sees
    } cases[] = {
        {R"(cut \ud83d)", "cut " + fffd},               // an emoji cut after its first half
        {R"(\ude00 first)", fffd + " first"},           // its second half alone
        {R"(\ud83d\ud83d\ude00)", fffd + "\U0001F600"},  // a lone half before a whole pair
        {R"(\uD83D\uDE00)", "\U0001F600"},             // a pair stays a pair
        {R"(\\ud83d)", "\\ud83d"},                    // an escaped backslash, not an escape
        {"bad \xff byte \xe2\x82", "bad " + fffd + " byte " + fffd},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is pasted into the message without escaping, so its escapes and stray bytes
        // reach the reader just as the table lists them.
        const auto replies = send(R"({"cmd":"echo","args":{"t":")" + c.text + R"("}})");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], ok_envelope(JsonText::of(nlohmann::json{{"t", c.read}})));
    }
}

// The grant is checked before the handler is looked up, and only for operations. That order
// decides the message: an operation outside the grant is "not allowed" whether or not it exists,
// and "not found" is said only of one that the grant names.
TEST_F(CommandTableTest, OperationsNeedTheGrantCommandsDoNot) {
    int ran = 0;
    auto handler = [&](const Call&) -> Answer {
        ++ran;
        return JsonText::null();
    };
    table_.add_operation("plugin:window|minimize", RunOn::main, handler);
    // It has a handler but is missing from the grant, so it must be refused without running.
    table_.add_operation("plugin:window|hide", RunOn::main, handler);
    table_.add("own_command", RunOn::main, handler);

    const std::vector<std::string> ok{R"({"ok":true,"value":null})"};
    EXPECT_EQ(send(R"({"cmd":"plugin:window|minimize"})"), ok);
    EXPECT_EQ(send(R"({"cmd":"plugin:window|hide"})"), error("plugin:window|hide not allowed on window \"main\""));
    EXPECT_EQ(send(R"({"cmd":"plugin:window|minimize"})", {"other", true}),
              error("plugin:window|minimize not allowed on window \"other\""));
    // A command added with add is not tied to the grant's windows, so "other" may call it.
    EXPECT_EQ(send(R"({"cmd":"own_command"})", {"other", true}), ok);
    // An operation the grant does not name is refused as such even when the
    // program has no handler for it; one it names but does not have is unknown.
    EXPECT_EQ(send(R"({"cmd":"plugin:process|exit"})"), error("plugin:process|exit not allowed on window \"main\""));
    table_.remove("plugin:window|minimize");
    EXPECT_EQ(send(R"({"cmd":"plugin:window|minimize"})"), error("Command plugin:window|minimize not found"));
    // The granted minimize and own_command ran once each.
    EXPECT_EQ(ran, 2);
}

// An exception must not leave dispatch or the queued job, since both are called here without a
// catch. The text of a std::exception goes into the reply; a thrown 42 has none and is reported as
// an unknown failure. Handlers on the main thread get the same wording as tasks.
TEST_F(CommandTableTest, AThrowingHandlerBecomesATaskError) {
    table_.add("main_throws", RunOn::main, [](const Call&) -> Answer { throw std::runtime_error("boom"); });
    table_.add("task_throws", RunOn::task, [](const Call&) -> Answer { throw 42; });
    EXPECT_EQ(send(R"({"cmd":"main_throws"})"), error("a background task failed: boom"));
    send(R"({"cmd":"task_throws"})");
    ASSERT_EQ(tasks_.size(), 1u);
    tasks_[0]();
    EXPECT_EQ(replies_, error("a background task failed: unknown failure"));
}

// Values are not converted between kinds: the text "5" is no number and 2.5 is not cut to 2. The
// exception is an integer read as a double, which loses nothing here.
TEST(CallArguments, ReadByKeyStrictlyTyped) {
    const Call call("history_delete",
                    nlohmann::json::parse(R"({"id":5,"neg":-1,"text":"5","flag":true,"real":2.5,"nothing":null})"),
                    "main");
    EXPECT_EQ(call.arg<std::uint64_t>("id").value(), 5u);
    EXPECT_EQ(call.arg<std::int64_t>("neg").value(), -1);
    EXPECT_EQ(call.arg<std::string>("text").value(), "5");
    EXPECT_EQ(call.arg<bool>("flag").value(), true);
    EXPECT_EQ(call.arg<double>("real").value(), 2.5);
    EXPECT_EQ(call.arg<double>("id").value(), 5.0);
    // For an optional argument a missing key and a null mean the same, no value. A required one
    // tells them apart: a missing key and an invalid type are different errors.
    EXPECT_EQ(call.optional_arg<std::string>("missing").value(), std::nullopt);
    EXPECT_EQ(call.optional_arg<std::string>("nothing").value(), std::nullopt);
    EXPECT_EQ(call.optional_arg<std::string>("text").value(), "5");

    const std::string head = "invalid args `";
    // clang-format off
    const struct {
        // The reads happen while the table is being filled, so the loop below only compares
        // results.
        tl::expected<std::uint64_t, JsonText> got;
        const char* error;
    } refused[] = {
        {call.arg<std::uint64_t>("missing"), "missing` for command `history_delete`: command history_delete missing required key missing"},
        {call.arg<std::uint64_t>("text"), "text` for command `history_delete`: invalid type: string \"5\", expected an unsigned integer"},
        {call.arg<std::uint64_t>("neg"), "neg` for command `history_delete`: invalid type: integer `-1`, expected an unsigned integer"},
        {call.arg<std::uint64_t>("real"), "real` for command `history_delete`: invalid type: floating point `2.5`, expected an unsigned integer"},
        {call.arg<std::uint64_t>("nothing"), "nothing` for command `history_delete`: invalid type: null, expected an unsigned integer"},
    };
    // clang-format on
    for (const auto& r : refused) {
        SCOPED_TRACE(r.error);
        ASSERT_FALSE(r.got);
        EXPECT_EQ(r.got.error(), JsonText::string(head + r.error));
    }
    EXPECT_EQ(call.arg<std::string>("flag").error(),
              JsonText::string(
                  "invalid args `flag` for command `history_delete`: invalid type: boolean `true`, expected a string"));
    // Other types go through nlohmann, with its message minus its prefix.
    EXPECT_EQ(call.arg<std::vector<int>>("text").error(),
              JsonText::string("invalid args `text` for command `history_delete`: type must be array, but is string"));
}

// Runs the event script in a bare JavaScript context and returns what the
// page's function received: the name, the payload as JSON, and whether the
// payload is a plain object.
std::string run_event_script(const std::string& script) {
    JSCContext* context = jsc_context_new();
    // A bare context has no window, so the global object stands in for it. The third value
    // recorded shows whether a payload member named __proto__ was taken as the object's prototype
    // instead of as data. The result of the evaluation belongs to the caller and is released at
    // once.
    g_object_unref(jsc_context_evaluate(context,
                                        "var window = globalThis; var got = null;"
                                        "window.emit = (name, payload) => { got = JSON.stringify([name, payload,"
                                        " payload !== null && typeof payload === 'object' &&"
                                        " Object.getPrototypeOf(payload) === Object.prototype]); };",
                                        -1));
    // The added "; got" makes the recorded text the result of the whole script. If the function
    // was never called, got is still null and reads as "null".
    JSCValue* ran = jsc_context_evaluate(context, (script + "; got").c_str(), -1);
    std::string out;
    // The exception belongs to the context and is not released here. Its text is not JSON, so a
    // script that throws makes the caller's parse or comparison fail.
    if (JSCException* e = jsc_context_get_exception(context)) {
        out = std::string("exception: ") + jsc_exception_get_message(e);
    } else {
        gchar* text = jsc_value_to_string(ran);
        out = text;
        g_free(text);
    }
    g_object_unref(ran);
    g_object_unref(context);
    return out;
}

TEST(EventScript, EveryPayloadArrivesAsSent) {
    // Each member could break a script built by simple pasting: quotes and backslashes end or
    // alter a string, U+2028 and U+2029 are line separators in JavaScript, "</script>" ends an
    // inline script, and __proto__ in an object literal sets the prototype.
    const std::string hostile =
        R"({"__proto__":{"polluted":true},"quotes":"\"'`","back\\slash":"\\\"","lines":"\u2028\u2029\n",)"
        R"("end":"</script><script>alert(1)</script>","nul":"a\u0000b","list":[1,"two",null]})";
    const std::string name = "test://\"name\u2028</script>\\";
    const auto got = nlohmann::ordered_json::parse(
        run_event_script(event_script("emit", name, JsonText::of(nlohmann::ordered_json::parse(hostile)))));
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_EQ(got[0], name);
    // Ordered JSON compares the order of the members as well as their values.
    EXPECT_EQ(got[1], nlohmann::ordered_json::parse(hostile));
    EXPECT_EQ(got[2], true);
    // Texts and other values come through too, and no page function means no event.
    for (const char* payload : {R"("just text")", "42", "null", "[]"})
        EXPECT_EQ(nlohmann::json::parse(run_event_script(event_script("emit", "e", JsonText::trusted(payload))))[1],
                  nlohmann::json::parse(payload));
    // A missing page function must be passed over quietly; a script that called it regardless
    // would give an "exception: " text instead.
    EXPECT_EQ(run_event_script(event_script("missing", "e", JsonText::null())), "null");
}

// By default nlohmann throws when it writes invalid UTF-8. Here the byte 0xff comes out as the
// replacement character, so one bad byte does not cost the whole record.
TEST(JsonText, KeepsTheWritersOrderAndSurvivesBadUtf8) {
    nlohmann::ordered_json record;
    record["zeta"] = 1;
    record["alpha"] = "\xff";
    EXPECT_EQ(JsonText::of(record).str(), "{\"zeta\":1,\"alpha\":\"\xef\xbf\xbd\"}");
    EXPECT_EQ(ok_envelope(JsonText::null()), R"({"ok":true,"value":null})");
    EXPECT_EQ(error_envelope(JsonText::string("a \"quoted\" text")), R"({"ok":false,"error":"a \"quoted\" text"})");
}

}  // namespace
}  // namespace kelmor::platform
