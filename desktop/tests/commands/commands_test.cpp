// The commands through the real bridge: the program's start-up with the
// command test page in its window, driven by WebDriver on a private display
// and session bus, its settings file and tray watched from outside.
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/tray_bus.h"
#include "support/webdriver.h"
#include "support/x_keys.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::testing::Desktop;
using platform::testing::WebDriver;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
constexpr const char* kId = "app.kelmor.desktop";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() : bus_(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS")) {}

    void open(WebDriver::Errors errors = WebDriver::Errors::inherited) {
        // The file chooser keeps its settings through GSettings; the test's
        // bus has no dconf to keep them in, and each attempt warns.
        driver_ = std::make_unique<WebDriver>(
            desktop_, std::map<std::string, std::string>{{"GSETTINGS_BACKEND", "memory"}}, std::string(), errors);
        // A dialog test's call waits while a user would act in the dialog,
        // which on a loaded machine under the sanitizers takes far longer
        // than an ordinary call.
        auto session = driver_->start_session(kHost, {"--commands"}, 120s);
        ASSERT_TRUE(session) << session.error();
        auto ready = driver_->find("#ready");
        ASSERT_TRUE(ready) << ready.error();
    }

    std::filesystem::path settings_file() const { return desktop_.home() / "config" / kId / "settings.json"; }

    // The raw answer envelopes of calls sent at the same time.
    std::vector<std::string> send(const json& calls) {
        auto r = driver_->execute_async("window.send(arguments[0]).then(arguments[1]);", json::array({calls}));
        EXPECT_TRUE(r) << r.error();
        if (!r || !r->is_array()) return {};
        return r->get<std::vector<std::string>>();
    }
    std::string raw(const std::string& cmd, const json& args = json::object()) {
        auto answers = send(json::array({json::array({cmd, args})}));
        return answers.empty() ? std::string() : answers.front();
    }
    // The value of a call that must succeed.
    ordered_json value(const std::string& cmd, const json& args = json::object()) {
        const auto envelope = ordered_json::parse(raw(cmd, args));
        EXPECT_EQ(envelope.at("ok"), true) << envelope.dump();
        return envelope.value("value", ordered_json());
    }
    static std::string refusal(const std::string& text) { return R"({"ok":false,"error":)" + json(text).dump() + "}"; }

    // A stand-in for the desktop's handler of the scheme, as a desktop would
    // register one; it writes what it was given into the file returned.
    std::filesystem::path stand_in_handler(const std::string& scheme) const {
        const auto home = desktop_.home();
        const auto handler = home / "handler.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.opened\"\n";
        std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(home / "data" / "applications");
        std::ofstream(home / "data" / "applications" / "handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/" << scheme << ";\n";
        std::filesystem::create_directories(home / "config");
        std::ofstream(home / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/" << scheme << "=handler.desktop\n";
        return home / "handler.sh.opened";
    }
    static std::string wait_for_content(const std::filesystem::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (read_file(file).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return read_file(file);
    }
    // Once the open dialog of this title shows: focuses it, presses the
    // key there, then types the text and Return (through XTEST, as a user
    // would), each keystroke's press and release together and the text right
    // after the key, as a quick typist's come. Joined when it goes, also when
    // a failed call throws.
    std::jthread in_dialog(const std::string& title, const std::string& key, const std::string& typed = {}) {
        return std::jthread([this, title, key, typed] {
            using platform::testing::eventually;
            using platform::testing::xdotool;
            EXPECT_TRUE(eventually([&] { return !viewable_windows(desktop_.display(), title).empty(); }, 90s));
            EXPECT_TRUE(xdotool(desktop_, {"search", "--sync", "--name", title, "windowfocus", "--sync", "%1", "key",
                                           "--delay", "0", key}));
            if (typed.empty()) return;
            // Typed once: a key the location field loses is a fault.
            EXPECT_TRUE(xdotool(desktop_, {"type", "--delay", "0", typed}));
            // A Return before the chooser has looked at the typed folder does
            // nothing, as for a user, who then presses it again.
            const auto gone = [&] { return viewable_windows(desktop_.display(), title).empty(); };
            for (int attempt = 0; attempt < 10 && !gone(); ++attempt) {
                EXPECT_TRUE(xdotool(desktop_, {"key", "Return"}));
                eventually(gone, 3s);
            }
            if (!gone()) {
                ADD_FAILURE() << "the dialog did not take the typed path";
                // Past the completion list and the location field, so that
                // the call answers and the test ends.
                xdotool(desktop_, {"key", "Escape", "Escape", "Escape"});
            }
        });
    }
    bool wait_hidden() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!viewable_windows(desktop_.display(), "Kelmor").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return viewable_windows(desktop_.display(), "Kelmor").empty();
    }

    Desktop desktop_;
    TrayBus bus_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(CommandsTest, NamesMatchExactlyAndOthersAreNotFound) {
    open();
    EXPECT_EQ(value("settings_get").at("historyLimit"), 25);
    for (const char* name : {"Settings_get", "SETTINGS_GET", "settings-get", "settings_get ", "window-hide"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(raw(name), refusal(std::string("Command ") + name + " not found"));
    }
    // Every name of the table has its body, so none of them answers "not found".
    EXPECT_EQ(value("test_unbuilt"), ordered_json::array());
}

TEST_F(CommandsTest, ReadAloudCommandsThroughTheBridge) {
    open();
    for (const char* name : {"speech_stop", "speech_pause", "speech_resume", "speech_stop"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(value(name), nullptr);
    }
    EXPECT_EQ(raw("speech_read"),
              refusal("invalid args `text` for command `speech_read`: command speech_read missing required key text"));
    EXPECT_EQ(raw("tts_voices"), refusal("invalid args `provider` for command `tts_voices`: command tts_voices "
                                         "missing required key provider"));
    EXPECT_EQ(raw("speech_read", {{"text", " \n "}}),
              R"({"ok":false,"error":{"code":"emptyText","kind":"speech","message":"there is no text"}})");
    // Not asked yet: nothing is read and nothing is sent.
    EXPECT_EQ(value("speech_read", {{"text", "Hello."}}), ordered_json({{"kind", "needsConsent"}}));
}

TEST_F(CommandsTest, ArgumentsAreReadBeforeAnyBodyRuns) {
    open();
    const auto id = value("test_hold").get<uint64_t>();
    EXPECT_EQ(raw("dictation_discard", {{"id", std::to_string(id)}}),
              refusal("invalid args `id` for command `dictation_discard`: invalid type: string \"" +
                      std::to_string(id) + "\", expected an unsigned integer"));
    EXPECT_EQ(value("test_held", {{"id", id}}), true);

    const struct {
        json args;
        std::string error;
    } refused[] = {
        {{{"group", "gemini"}, {"id", 1}},
         "invalid args `group` for command `test_args`: unknown key group \"gemini\", expected one of \"openai\", "
         "\"google\", \"mistral\", \"elevenlabs\", \"anthropic\""},
        {{{"group", "google"}, {"id", "1"}},
         "invalid args `id` for command `test_args`: invalid type: string \"1\", expected an unsigned integer"},
        {{{"id", 1}}, "invalid args `group` for command `test_args`: command test_args missing required key group"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args.dump());
        EXPECT_EQ(raw("test_args", r.args), refusal(r.error));
    }
    EXPECT_EQ(value("test_body_runs"), 0);
    EXPECT_EQ(value("test_args", {{"group", "google"}, {"id", 1}, {"extra", true}}), ordered_json({"google", 1}));
    EXPECT_EQ(value("test_body_runs"), 1);

    // An extra member does not stop the body.
    EXPECT_EQ(value("dictation_discard", {{"id", id}, {"extra", "x"}}), nullptr);
    EXPECT_EQ(value("test_held", {{"id", id}}), false);
    EXPECT_EQ(value("dictation_discard", {{"id", id}}), nullptr);  // no longer held: no error
}

TEST_F(CommandsTest, ArgumentsOfMegabytesAreAnswered) {
    // Large arguments make the engine collect garbage while a call is on its
    // way; the host must leave the engine's signals to it, or calls hang.
    open();
    const int sizes[] = {1, 2, 4, 6, 8, 10};
    for (const int megabytes : sizes) {
        SCOPED_TRACE(megabytes);
        // The text is built in the page, so the driver need not carry it.
        // A host that hangs stops the driver's answer too: the wait for
        // that answer is the bound.
        auto r = driver_->execute_async(
            "const extra = 'x'.repeat(arguments[0] * 1024 * 1024);"
            "window.send([['test_args', {group: 'openai', id: 7, extra}]]).then(arguments[1]);",
            json::array({megabytes}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, json::array({R"({"ok":true,"value":["openai",7]})"}));
    }
    EXPECT_EQ(value("test_body_runs"), static_cast<int>(std::size(sizes)));
}

// Arguments nested far deeper than any real one (built in the page) are
// refused as the message arrives; the program goes on answering. (This
// engine's page process itself gives up on posting some thousands of levels,
// so the far deeper texts are sent to the command table directly.)
TEST_F(CommandsTest, DeeplyNestedArgumentsAreRefusedAndTheProgramGoesOn) {
    open();
    const std::string script = R"(
        const [levels, done] = arguments;
        let deep = [];
        for (let i = 0; i < levels; i++) deep = [deep];
        const post = (cmd, args) => window.webkit.messageHandlers.kelmor.postMessage({ cmd, args });
        Promise.all([post('draft_save', { draft: deep }), post('ai_run', { text: deep }),
                     post('llm_models', { provider: deep })])
            .then(done, (e) => done('rejected: ' + e));)";
    for (const int levels : {513, 600}) {
        SCOPED_TRACE(levels);
        auto answers = driver_->execute_async(script, json::array({levels}));
        ASSERT_TRUE(answers) << answers.error();
        const std::string refused = refusal("the command message is nested deeper than 512 levels");
        EXPECT_EQ(*answers, json::array({refused, refused, refused}));
        EXPECT_EQ(value("test_body_runs"), 0);
    }
}

TEST_F(CommandsTest, ConsentChangesOnlyThroughItsOwnCommand) {
    open();
    const auto saved = value("consent_set", {{"consent", true}});
    EXPECT_EQ(saved.at("dataProcessingConsent"), true);
    EXPECT_EQ(ordered_json::parse(read_file(settings_file())), saved);

    // settings_set keeps the consent and the shortcut in effect.
    auto next = saved;
    next["dataProcessingConsent"] = false;
    next["dictation"]["shortcut"] = "Alt+K";
    next["theme"] = "dark";
    const auto replaced = value("settings_set", {{"settings", next}});
    EXPECT_EQ(replaced.at("dataProcessingConsent"), true);
    EXPECT_EQ(replaced.at("dictation").at("shortcut"), nullptr);
    EXPECT_EQ(replaced.at("theme"), "dark");

    // Left out, the consent is "not asked".
    const auto cleared = value("consent_set", json::object());
    EXPECT_EQ(cleared.at("dataProcessingConsent"), nullptr);
    EXPECT_EQ(cleared.at("theme"), "dark");
    EXPECT_EQ(ordered_json::parse(read_file(settings_file())), cleared);
    EXPECT_EQ(value("settings_get"), cleared);
}

TEST_F(CommandsTest, TwoSavesAtOnceLeaveFileAndMemoryAsTheLastOne) {
    open();
    auto base = value("settings_get");
    auto light = base, dark = base;
    light["theme"] = "light";
    light["historyLimit"] = 10;
    dark["theme"] = "dark";
    dark["historyLimit"] = 50;
    const auto answers = send(json::array(
        {json::array({"settings_set", {{"settings", light}}}), json::array({"settings_set", {{"settings", dark}}})}));
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) EXPECT_EQ(ordered_json::parse(a).at("ok"), true) << a;
    const auto on_disk = ordered_json::parse(read_file(settings_file()));
    EXPECT_EQ(value("settings_get"), on_disk);
    EXPECT_TRUE(on_disk == light || on_disk == dark) << on_disk.dump();
}

TEST_F(CommandsTest, AnUnfitSettingIsRefusedAndNothingIsSaved) {
    open();
    const auto before = value("settings_get");
    auto next = before;
    next["historyLimit"] = 7;
    EXPECT_EQ(raw("settings_set", {{"settings", next}}),
              refusal("invalid args `settings` for command `settings_set`: history limit must be 0, "
                      "10, 25 or 50, got 7"));
    EXPECT_EQ(value("settings_get"), before);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // A section member of the wrong type keeps its default.
    next["historyLimit"] = 0;
    next["dictation"]["speakers"] = "yes";
    const auto saved = value("settings_set", {{"settings", next}});
    EXPECT_EQ(saved.at("dictation").at("speakers"), false);
    EXPECT_EQ(saved.at("historyLimit"), 0);
}

TEST_F(CommandsTest, ASettingsFileThatCannotBeWrittenIsASettingsError) {
    // Even as root: the temporary file beside settings.json cannot be made
    // where a folder of that name stands.
    const auto tmp = desktop_.home() / "config" / kId / "settings.json.tmp";
    std::filesystem::create_directories(tmp);
    open();
    const auto before = value("settings_get");
    auto next = before;
    next["theme"] = "dark";
    const std::string want = R"({"ok":false,"error":{"kind":"settings","message":"could not read or write the )"
                             R"(settings file )" +
                             settings_file().string() + R"(: Is a directory"}})";
    EXPECT_EQ(raw("settings_set", {{"settings", next}}), want);
    EXPECT_EQ(raw("consent_set", {{"consent", false}}), want);
    EXPECT_EQ(value("settings_get"), before);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(CommandsTest, TheAppliedUiLanguageRelabelsTheTray) {
    open();
    EXPECT_TRUE(bus_.wait_labels(kId, {"Show", "Quit"}));
    EXPECT_EQ(raw("ui_language_applied", {{"language", "fr"}}),
              refusal("invalid args `language` for command `ui_language_applied`: invalid UI "
                      "language: expected one of \"de\", \"en\", \"es\", got \"fr\""));
    EXPECT_EQ(value("ui_language_applied", {{"language", "es"}}), nullptr);
    EXPECT_TRUE(bus_.wait_labels(kId, {"Mostrar", "Salir"}));
    // The setting itself is the page's to change.
    EXPECT_EQ(value("settings_get").at("uiLanguage"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(CommandsTest, HidingTheWindowAsksToStopFirstAndTheLoginItemsLinkHasNoHandler) {
    ASSERT_TRUE(bus_.serve_watcher());  // a tray shows the icon that brings the window back
    open();
    ASSERT_EQ(viewable_windows(desktop_.display(), "Kelmor").size(), 1u);
    EXPECT_EQ(value("window_hide"), nullptr);
    EXPECT_TRUE(wait_hidden());
    // Hidden already: it still asks and still answers.
    EXPECT_EQ(value("window_hide"), nullptr);
    auto events = driver_->execute("return window.events.map(e => [e.name, e.payload]);");
    ASSERT_TRUE(events) << events.error();
    const json stop = json::array({"dictation://stop", nullptr});
    EXPECT_EQ(*events, json::array({stop, stop}));

    const auto opened = ordered_json::parse(raw("login_items_open"));
    EXPECT_EQ(opened.at("ok"), false);
    const auto& error = opened.at("error");
    EXPECT_EQ(error.at("kind"), "app");
    EXPECT_TRUE(error.at("message").get<std::string>().starts_with("a background task failed: ")) << error.dump();
    EXPECT_FALSE(error.contains("code"));
}

// With no tray to bring it back, the close button minimizes the window
// (without a window manager on the test display the request reaches nobody
// and the window stays).
TEST_F(CommandsTest, WithoutATrayTheCloseButtonMinimizesAndAsksToStopFirst) {
    open();
    WmRequests requests(desktop_.display());
    EXPECT_EQ(value("window_hide"), nullptr);
    EXPECT_TRUE(requests.wait_iconify(20s));
    auto events = driver_->execute("return window.events.map(e => [e.name, e.payload]);");
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(*events, json::array({json::array({"dictation://stop", nullptr})}));
    EXPECT_EQ(value("app_info").at("trayHost"), false);
}

TEST_F(CommandsTest, TheLoginItemsLinkGoesUnchangedToTheDesktopsHandler) {
    const auto opened = stand_in_handler("x-apple.systempreferences");
    open();
    EXPECT_EQ(value("login_items_open"), nullptr);
    EXPECT_EQ(wait_for_content(opened), "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
}

TEST_F(CommandsTest, TheRestartMarkSaysShownOnlyForTheVisibleFocusedWindow) {
    ASSERT_TRUE(bus_.serve_watcher());  // a hidden window comes back through the tray
    open();
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    const auto mark = desktop_.home() / "data" / kId / "restart-mark";
    // Marks until the mark begins as wanted: the window learns of a focus
    // change from the X server a moment after it happened.
    const auto marks = [&](const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            EXPECT_EQ(value("window_mark_restart", {{"version", "1.0.2"}}), nullptr);
            if (read_file(mark).starts_with(want)) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    ASSERT_TRUE(set_input_focus(desktop_.display(), windows.front()));
    EXPECT_TRUE(marks("shown ")) << read_file(mark);
    EXPECT_TRUE(read_file(mark).ends_with(" 1.0.2")) << read_file(mark);
    // Visible, but another window (here: none) has the keyboard.
    ASSERT_TRUE(set_input_focus(desktop_.display(), 0));
    EXPECT_TRUE(marks("hidden ")) << read_file(mark);
    ASSERT_TRUE(set_input_focus(desktop_.display(), windows.front()));
    EXPECT_TRUE(marks("shown ")) << read_file(mark);

    EXPECT_EQ(value("window_hide"), nullptr);
    EXPECT_TRUE(wait_hidden());
    EXPECT_EQ(value("window_mark_restart", {{"version", "1.0.2"}}), nullptr);
    EXPECT_TRUE(read_file(mark).starts_with("hidden ")) << read_file(mark);

    EXPECT_EQ(ordered_json::parse(raw("window_mark_restart", {{"version", 2}})).at("error").type(),
              ordered_json::value_t::string);
    EXPECT_EQ(value("window_unmark_restart"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(CommandsTest, TheKeyPageGoesToTheBrowser) {
    const auto opened = stand_in_handler("https");
    open();
    EXPECT_EQ(raw("key_page_open", {{"group", "gemini"}}),
              refusal("invalid args `group` for command `key_page_open`: unknown key group \"gemini\", expected one "
                      "of \"openai\", \"google\", \"mistral\", \"elevenlabs\", \"anthropic\""));
    EXPECT_EQ(value("key_page_open", {{"group", "anthropic"}}), nullptr);
    EXPECT_EQ(wait_for_content(opened), "https://console.anthropic.com/settings/keys");
}

// The dialog tests read all the program wrote: a dialog that goes must
// leave no toolkit warning behind.
TEST_F(CommandsTest, CancellingTheOpenDialogHoldsNothing) {
    open(WebDriver::Errors::captured);
    const std::string title = "Pick a recording";
    std::jthread closer = in_dialog(title, "Escape");
    EXPECT_EQ(value("file_pick", {{"title", title}}), nullptr);
    closer.join();
    // The first recording held afterwards gets the first id: the dialog held none.
    EXPECT_EQ(value("test_hold"), 1);
    EXPECT_EQ(stray_output(*driver_), "");
}

TEST_F(CommandsTest, TheOpenDialogForTextsAnswersThePickedFilesPlainTextOrNull) {
    const auto notes = desktop_.home() / "Notes.MD";  // Markdown by its extension in any case
    std::ofstream(notes) << "# Groceries\n\n- [ ] **Milk** and `eggs`\n- from [the shop](https://example.org)\n";
    open(WebDriver::Errors::captured);
    const std::string title = "Open a text";
    std::jthread cancel = in_dialog(title, "Escape");
    EXPECT_EQ(value("text_pick", {{"title", title}}), nullptr);
    cancel.join();

    // The path typed into the dialog's location field.
    std::jthread pick = in_dialog(title, "ctrl+l", notes.string());
    EXPECT_EQ(value("text_pick", {{"title", title}}), "Groceries\n\nMilk and eggs\n\nfrom the shop");
    pick.join();

    // Refused before any dialog shows.
    EXPECT_EQ(raw("text_pick"),
              refusal("invalid args `title` for command `text_pick`: command text_pick missing required key title"));
    EXPECT_EQ(stray_output(*driver_), "");
}

TEST_F(CommandsTest, TheShortcutShowsTheWindowTogglesOnceAndChangesWithItsCommand) {
    using platform::testing::eventually;
    using platform::testing::xdotool;
    ASSERT_TRUE(bus_.serve_watcher());  // a hidden window comes back through the tray
    open();
    const auto info = value("app_info");
    EXPECT_EQ(info, ordered_json({{"version", KELMOR_DESKTOP_VERSION},
                                  {"shortcutLabel", "Ctrl+D"},
                                  {"shortcutRegistered", true},
                                  {"settingsRecoveredFrom", nullptr},
                                  {"loginItems", false},
                                  {"nativeWindowControls", false},
                                  {"shortcutReach", "everywhere"},
                                  {"trayHost", true}}));
    const auto toggles = [&] {
        auto n = driver_->execute("return window.events.filter(e => e.name === 'dictation://toggle').length;");
        return n && n->is_number() ? n->get<int>() : -1;
    };

    value("window_hide");
    ASSERT_TRUE(wait_hidden());
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    EXPECT_TRUE(eventually([&] { return !viewable_windows(desktop_.display(), "Kelmor").empty(); }));
    EXPECT_TRUE(eventually([&] { return toggles() == 1; })) << toggles();

    // A refused accelerator changes nothing.
    const auto refused = ordered_json::parse(raw("shortcut_set", {{"accelerator", "Shift+KeyA"}}));
    EXPECT_EQ(refused.at("error").at("code"), "shortcutNeedsModifier") << refused.dump();
    EXPECT_EQ(value("app_info").at("shortcutLabel"), "Ctrl+D");

    // The new text is stored as sent and its hot key toggles; the old one is let go.
    const auto changed = value("shortcut_set", {{"accelerator", "Ctrl+Alt+KeyK"}});
    EXPECT_EQ(changed.at("shortcutLabel"), "Ctrl+Alt+K");
    EXPECT_EQ(changed.at("shortcutRegistered"), true);
    EXPECT_EQ(json::parse(read_file(settings_file())).at("dictation").at("shortcut"), "Ctrl+Alt+KeyK");
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+alt+k"}));
    EXPECT_TRUE(eventually([&] { return toggles() == 2; })) << toggles();
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+d"}));
    ASSERT_TRUE(xdotool(desktop_, {"key", "ctrl+alt+k"}));
    EXPECT_TRUE(eventually([&] { return toggles() == 3; })) << toggles();
    value("app_info");  // a round trip: a toggle from Control+D would have arrived by now
    EXPECT_EQ(toggles(), 3);

    // Null is the default again, stored as null.
    EXPECT_EQ(value("shortcut_set", {{"accelerator", nullptr}}).at("shortcutLabel"), "Ctrl+D");
    EXPECT_EQ(json::parse(read_file(settings_file())).at("dictation").at("shortcut"), nullptr);
}

}  // namespace
}  // namespace kelmor::desktop::testing
