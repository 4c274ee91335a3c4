// The open texts across the program's end, in its own window on a private
// display and session bus: typed into both editors, the program ended by the
// tray's Quit or by SIGTERM (a logout), started again, and the texts are back.
// The keys (the draft's data key among them) live in files, so they outlive
// the process as the keyring's would.
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/tray_bus.h"
#include "support/wait.h"
#include "support/webdriver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Child;
using platform::testing::Desktop;
using platform::testing::WebDriver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
constexpr const char* kAppId = "app.kelmor.desktop";
const std::string kDictationField = "textarea[aria-label='Dictated text']";
const std::string kSpeechField = "textarea[aria-label='Text to read aloud']";

enum class End { quit, sigterm };

// The lines the program wrote on its own ("kelmor: …").
std::string own_lines(const std::string& transcript) {
    std::istringstream lines(transcript);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("kelmor: ")) out += line + "\n";
    return out;
}

class EndingWindowTest : public ::testing::Test {
protected:
    EndingWindowTest() : bus_(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS")) {}

    // The program with the built page, its standard error on the pipe read.
    Child& start(const std::vector<std::string>& extra = {}) {
        target_ = "127.0.0.1:" + std::to_string(platform::testing::free_port());
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 2>&1",
                                         kHost,
                                         "--automation",
                                         "--secrets-folder",
                                         (desktop_.home() / "secrets").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Child& app = desktop_.start(argv, {}, {{"WEBKIT_INSPECTOR_SERVER", target_}});
        EXPECT_TRUE(app.wait_for("ready", 120s)) << app.transcript();
        return app;
    }

    std::unique_ptr<WebDriver> page() {
        auto driver = attach(desktop_, target_);
        EXPECT_TRUE(driver);
        return driver;
    }

    static void show(WebDriver& driver, const std::string& section) {
        auto button = driver.find("header button[aria-label='" + section + "']");
        ASSERT_TRUE(button) << button.error();
        ASSERT_TRUE(driver.click(*button));
    }

    static void type(WebDriver& driver, const std::string& field, const std::string& text) {
        auto found = driver.find(field);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(driver.click(*found));
        ASSERT_TRUE(driver.send_keys(*found, text));
        EXPECT_EQ(page_until(driver, "document.querySelector(arguments[0])?.value === arguments[1]",
                             json::array({field, text})),
                  true);
    }

    // The field's text once it is there (a draft arrives after the page loaded).
    static json field_becomes(WebDriver& driver, const std::string& field, const std::string& text) {
        page_until(driver, "document.querySelector(arguments[0])?.value === arguments[1]", json::array({field, text}));
        auto value = driver.execute("const f = document.querySelector(arguments[0]); return f ? f.value : null;",
                                    json::array({field}));
        return value ? *value : json();
    }

    void end(Child& app, End how) {
        if (how == End::quit) {
            ASSERT_TRUE(bus_.wait_items(kAppId)) << app.transcript();
            ASSERT_TRUE(bus_.click(kAppId, "Quit"));
        } else {
            ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(app.wait_exit(120s), 0) << app.transcript();
        const auto out = app.output_to_end();
        ASSERT_TRUE(out) << "its output did not end: " << app.transcript();
        EXPECT_EQ(own_lines(*out), "") << *out;
    }

    fs::path draft_file() const { return desktop_.home() / "data" / kAppId / "draft.kld"; }

    // Types into both editors, ends the program, starts it again: both texts are back.
    void texts_outlive(End how) {
        Child& first = start();
        auto driver = page();
        ASSERT_TRUE(driver) << first.transcript();
        const std::string dictated = "Notiz vor dem Beenden";
        const std::string to_read = "Kapitel eins";
        ASSERT_NO_FATAL_FAILURE(type(*driver, kDictationField, dictated));
        ASSERT_NO_FATAL_FAILURE(show(*driver, "Read aloud"));
        ASSERT_NO_FATAL_FAILURE(type(*driver, kSpeechField, to_read));
        ASSERT_NO_FATAL_FAILURE(end(first, how));
        EXPECT_TRUE(fs::exists(draft_file()));

        Child& second = start();
        auto again = page();
        ASSERT_TRUE(again) << second.transcript();
        EXPECT_EQ(field_becomes(*again, kDictationField, dictated), dictated) << second.transcript();
        ASSERT_NO_FATAL_FAILURE(show(*again, "Read aloud"));
        EXPECT_EQ(field_becomes(*again, kSpeechField, to_read), to_read);
        // Taken once: gone from the disk.
        EXPECT_TRUE(kelmor::testing::eventually([&] { return !fs::exists(draft_file()); }));
    }

    Desktop desktop_;
    TrayBus bus_;
    std::string target_;
};

TEST_F(EndingWindowTest, TextsTypedBeforeQuitAreBackAtTheNextStart) { texts_outlive(End::quit); }

TEST_F(EndingWindowTest, TextsTypedBeforeALogoutAreBackAtTheNextStart) { texts_outlive(End::sigterm); }

TEST_F(EndingWindowTest, BlankEditorsKeepNothing) {
    Child& app = start();
    auto driver = page();
    ASSERT_TRUE(driver) << app.transcript();
    ASSERT_EQ(page_until(*driver, "document.querySelector(arguments[0]) !== null", json::array({kDictationField})),
              true);
    // Quit, just after the page has set its language (and so relabelled the tray).
    ASSERT_NO_FATAL_FAILURE(end(app, End::quit));
    EXPECT_FALSE(fs::exists(draft_file()));
}

TEST_F(EndingWindowTest, APageThatDoesNotAnswerNeitherHoldsTheEndUpNorLosesAnEarlierDraft) {
    // The command test page knows nothing of the question, nor takes drafts.
    Child& first = start({"--commands"});
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    EXPECT_EQ(page_call(*driver, "draft_save", {{"draft", {{"dictation", "von früher"}, {"speech", ""}}}}),
              json({{"ok", true}, {"value", nullptr}}));
    ASSERT_NO_FATAL_FAILURE(end(first, End::quit));
    EXPECT_TRUE(fs::exists(draft_file()));

    Child& second = start();
    auto again = page();
    ASSERT_TRUE(again) << second.transcript();
    EXPECT_EQ(field_becomes(*again, kDictationField, "von früher"), "von früher");
}

}  // namespace
}  // namespace kelmor::desktop::testing
