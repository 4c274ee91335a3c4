// Window tests: the test application in a real window on a private X display
// and session bus, driven through WebKitWebDriver or watched from outside.
#include "support/desktop.h"
#include "support/webdriver.h"
#include "support/x_keys.h"

#include "support/test_ca.h"
#include "support/update_fixtures.h"
#include "support/x_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace kelmor::platform::testing {
namespace {

using nlohmann::json;

const std::string kApp = PLATFORM_TEST_APP;

// A window test driven through WebDriver, with the page loaded and ready.
class PageTest : public ::testing::Test {
protected:
    void open(const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& flags = {}) {
        driver_ = std::make_unique<WebDriver>(desktop_, env);
        std::vector<std::string> args{"--automation", "--show"};
        args.insert(args.end(), flags.begin(), flags.end());
        auto session = driver_->start_session(kApp, args);
        ASSERT_TRUE(session) << session.error();
        auto ready = driver_->find("#ready");
        ASSERT_TRUE(ready) << ready.error();
    }
    void SetUp() override { open(); }

    // Calls a command through the page's client: {ok, value} or {ok, error}.
    json call(const std::string& cmd, const json& args = json::object()) {
        auto r = driver_->execute_async("const done = arguments[2];"
                                        "window.call(arguments[0], arguments[1]).then(v => done({ok: true, value: v}),"
                                        " e => done({ok: false, error: e}));",
                                        json::array({cmd, args}));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }

    json eval(const std::string& expression) {
        auto r = driver_->execute("return " + expression + ";");
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }

    Desktop desktop_;
    std::unique_ptr<WebDriver> driver_;
};

// The driver picks a port for its browser's inspector server and waits for
// it to listen there; another socket on the machine may have taken the port
// by then. The client then starts the session with a new driver instead of
// waiting without end.
TEST(WebDriverTest, ASessionStartsThoughTheBrowserFoundItsInspectorPortTaken) {
    Desktop desktop;
    WebDriver driver(desktop);
    const auto marker = desktop.home() / "port-taken";
    auto session = driver.start_session(PLATFORM_PORT_TAKER, {marker.string(), kApp, "--automation", "--show"});
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(driver.find("#ready"));
}

TEST_F(PageTest, ServesTheEmbeddedPageUnderItsPolicy) {
    EXPECT_EQ(driver_->title().value_or(""), "Platform test page");
    EXPECT_EQ(driver_->url().value_or(""), "kelmor://localhost/index.html");
    EXPECT_EQ(eval("document.contentType"), "text/html");
    // The module script and the style sheet came from the table with their types.
    EXPECT_EQ(eval("getComputedStyle(document.body).margin"), "0px");
    // The script built into the page is admitted by its hash; one made at run
    // time and an inline handler are not.
    EXPECT_EQ(eval("window.builtInScriptRan === true"), true);
    EXPECT_EQ(eval("window.injectedScriptRan === undefined"), true);
    auto button = driver_->find("#inline-handler");
    ASSERT_TRUE(button) << button.error();
    ASSERT_TRUE(driver_->click(*button));
    EXPECT_EQ(eval("window.inlineHandlerRan === undefined"), true);
}

TEST_F(PageTest, CommandsRunWhereTheyAreRegisteredAndAnswer) {
    const struct {
        const char* cmd;
        bool on_main;
    } modes[] = {{"echo_main", true}, {"echo_task", false}, {"echo_blocking", false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.cmd);
        EXPECT_EQ(
            call(m.cmd, {{"value", {{"text", "grüße"}, {"n", 3}}}}),
            json({{"ok", true}, {"value", {{"value", {{"text", "grüße"}, {"n", 3}}}, {"onMainThread", m.on_main}}}}));
    }
}

TEST_F(PageTest, RefusalsAndErrorsReachThePageAsTheyWereWritten) {
    EXPECT_EQ(call("x"), json({{"ok", false}, {"error", "Command x not found"}}));
    EXPECT_EQ(call("Echo_main"), json({{"ok", false}, {"error", "Command Echo_main not found"}}));
    // The error object keeps its members in the order the handler wrote them.
    auto raw = driver_->execute_async("window.raw('fail', {}).then(arguments[0]);");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, R"({"ok":false,"error":{"zeta":"last letter first","kind":"test","alpha":1}})");
    EXPECT_EQ(driver_->execute_async("window.call('fail').catch(e => arguments[0](Object.keys(e)));").value_or(json()),
              json({"zeta", "kind", "alpha"}));
    EXPECT_EQ(call("throw"), json({{"ok", false}, {"error", "a background task failed: boom"}}));

    // clang-format off
    const struct {
        json args;
        json want;
    } cases[] = {
        {{{"a", 2}, {"b", 3}, {"extra", true}}, {{"ok", true}, {"value", 5}}},
        {{{"a", 2}, {"b", nullptr}}, {{"ok", true}, {"value", 2}}},
        {json::object(), {{"ok", false}, {"error", "invalid args `a` for command `add`: command add missing required key a"}}},
        {{{"a", "5"}},
         {{"ok", false},
          {"error", "invalid args `a` for command `add`: invalid type: string \"5\", expected an unsigned integer"}}},
        {{{"a", -1}},
         {{"ok", false}, {"error", "invalid args `a` for command `add`: invalid type: integer `-1`, expected an unsigned integer"}}},
        {{{"a", 1}, {"b", 2.5}},
         {{"ok", false},
          {"error", "invalid args `b` for command `add`: invalid type: floating point `2.5`, expected an unsigned integer"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call("add", c.args), c.want);
    }
    // A message that is not {cmd, args} is answered, not dropped.
    EXPECT_EQ(driver_->execute_async("window.webkit.messageHandlers.kelmor.postMessage(42).then(arguments[0]);")
                  .value_or(json()),
              R"({"ok":false,"error":"the command message is not a JSON object"})");
}

TEST_F(PageTest, EventsFromAWorkerThreadReachThePageAsSent) {
    const std::string name = "test://\"ping\u2028</script>\\";
    const std::string payload =
        R"({"__proto__":{"polluted":true},"quotes":"\"'`","back\\slash":"\\\"","lines":"\u2028\u2029\n",)"
        R"("end":"</script><script>alert(1)</script>","nul":"a\u0000b","list":[1,"two",null]})";
    auto r = driver_->execute_async("const done = arguments[2];"
                                    "window.nextEvent(arguments[0]).then(p => done([JSON.stringify(p),"
                                    " Object.getPrototypeOf(p) === Object.prototype, ({}).polluted === undefined]));"
                                    "window.call('emit_from_worker', {name: arguments[0], payload: arguments[1]});",
                                    json::array({name, payload}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->is_array() && r->size() == 3) << r->dump();
    EXPECT_EQ(nlohmann::ordered_json::parse((*r)[0].get<std::string>()), nlohmann::ordered_json::parse(payload));
    EXPECT_EQ((*r)[1], true);
    EXPECT_EQ((*r)[2], true);
}

TEST_F(PageTest, ATextCutInsideAnEmojiStillReachesItsCommand) {
    // Each half of the pair alone, as a cut leaves it, reads as U+FFFD.
    auto r = driver_->execute_async(
        "const done = arguments[0]; const smile = String.fromCodePoint(0x1F600);"
        "window.call('echo_main', {value: {head: 'a' + smile.slice(0, 1), tail: smile.slice(1) + 'b', whole: smile}})"
        ".then(v => done(v.value), e => done({error: e}));");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"head", "a\xEF\xBF\xBD"},
                        {"tail", "\xEF\xBF\xBD"
                                 "b"},
                        {"whole", "\U0001F600"}}));
}

TEST_F(PageTest, FilesDraggedFromAnotherClientReachThePageAsEventsNotAsANavigation) {
    const auto first = desktop_.home() / "a recording.wav";
    const auto second = desktop_.home() / "notes #2.txt";
    std::ofstream(first) << "RIFF";
    std::ofstream(second) << "text";
    Child& source = desktop_.start({PLATFORM_DRAG_SOURCE, first.string(), second.string()});
    ASSERT_TRUE(source.wait_for("ready")) << source.transcript();
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), XDOTOOL);
        EXPECT_EQ(desktop_.start(args).wait_exit(), 0);
    };
    auto names = [&] { return eval("window.events.filter(e => e.name.startsWith('drag://')).map(e => e.name)"); };
    // The window is centred on the 1024 x 768 screen; the source is at the top left.
    xdotool({"mousemove", "50", "50", "mousedown", "1", "mousemove", "80", "80", "mousemove", "300", "300"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const auto seen = names();
        if (std::find(seen.begin(), seen.end(), "drag://over") != seen.end()) break;
        // Each move over the window is one position report of the drag.
        xdotool({"mousemove", std::to_string(510 + i % 5), "380"});
    }
    xdotool({"mouseup", "1"});
    while (std::chrono::steady_clock::now() < deadline) {
        const auto seen = names();
        if (std::find(seen.begin(), seen.end(), "drag://drop") != seen.end()) break;
        std::this_thread::yield();
    }
    const json events = eval("window.events.filter(e => e.name.startsWith('drag://'))");
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front()["name"], "drag://enter");
    EXPECT_EQ(events.front()["payload"]["paths"], json({first.string(), second.string()}));
    EXPECT_EQ(events[1]["name"], "drag://over");
    EXPECT_TRUE(events[1]["payload"]["position"].contains("x")) << events.dump();
    // No leave before the drop: GTK's own step before dropping is not one.
    EXPECT_EQ(events.back()["name"], "drag://drop") << events.dump();
    EXPECT_EQ(events.back()["payload"]["paths"], json({first.string(), second.string()}));
    for (const auto& e : events) EXPECT_NE(e["name"], "drag://leave") << events.dump();
    // The window stayed on its page.
    EXPECT_EQ(driver_->url().value_or(""), "kelmor://localhost/index.html");
    EXPECT_TRUE(driver_->find("#ready"));
}

TEST_F(PageTest, LinksLeaveThroughTheDesktopNotTheWindow) {
    for (const char* link : {"#web-link", "#blank-link"}) {
        SCOPED_TRACE(link);
        auto a = driver_->find(link);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(driver_->click(*a));
    }
    // Opened links are reported as they come; the window stayed on its page.
    EXPECT_EQ(call("opened_links"),
              json({{"ok", true}, {"value", {"https://example.com/some/page", "https://example.org/"}}}));
    EXPECT_EQ(driver_->url().value_or(""), "kelmor://localhost/index.html");
    // A script neither opens windows nor navigates away, and nothing is handed out for it.
    EXPECT_EQ(eval("window.open('https://example.net/') === null"), true);
    EXPECT_TRUE(driver_->execute("location.href = 'https://example.net/';"));
    EXPECT_TRUE(driver_->find("#ready"));
    EXPECT_EQ(driver_->url().value_or(""), "kelmor://localhost/index.html");
    EXPECT_EQ(call("opened_links")["value"].size(), 2u);
}

TEST_F(PageTest, FrameworkOperationsFollowTheGrant) {
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
    for (const char* op : {"plugin:window|hide", "plugin:window|close", "plugin:window|show"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(call(op), json({{"ok", false}, {"error", std::string(op) + " not allowed on window \"main\""}}));
    }
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
    // Allowed, but this application has no updater.
    EXPECT_EQ(call("plugin:updater|check"), json({{"ok", false}, {"error", "Command plugin:updater|check not found"}}));
}

// The updater's operations as the page calls them, against a loopback HTTPS
// server trusted through the test CA, installing into a file of the test's own.
class UpdaterPageTest : public PageTest {
protected:
    void SetUp() override {
        target_ = dir_ / "Kelmor.AppImage";
        std::ofstream(target_) << "old program";
        const std::string body = "new program 0.0.2";
        server_.serve("/latest.json",
                      manifest("0.0.2", server_.url("/kelmor.AppImage"), key_.sign(body, "version:0.0.2")).dump());
        server_.serve("/kelmor.AppImage", body);
        open({}, {"--update-endpoint=" + server_.url("/latest.json"), "--update-key=" + key_.public_key_base64(),
                  "--update-ca=" + kelmor::testing::test_ca().ca_file.string(), "--update-target=" + target_.string()});
    }
    std::string target_text() const {
        std::ifstream in(target_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    MinisignKey key_;
    UpdateServer server_;
    kelmor::testing::TempDir dir_;
    std::filesystem::path target_;
};

TEST_F(UpdaterPageTest, CheckDownloadInstallAndCloseAnswerThePage) {
    const json found = call("plugin:updater|check", {{"timeout", 30000}});
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    const json& update = found["value"];
    EXPECT_EQ(update["version"], "0.0.2");
    EXPECT_EQ(update["currentVersion"], "0.0.1");
    EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(update["body"], "Fixes.");
    const auto rid = update["rid"];

    EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}),
              json({{"ok", false}, {"error", "the update must be downloaded before it is installed"}}));
    EXPECT_EQ(call("plugin:updater|download", {{"rid", rid}, {"timeout", "soon"}}).value("ok", true), false);
    EXPECT_EQ(call("plugin:updater|download", {{"rid", rid}, {"timeout", 60000}}),
              json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(target_text(), "old program");
    EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(target_text(), "new program 0.0.2");

    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}),
              json({{"ok", false}, {"error", "the update was closed or never found"}}));

    // A later check finds the release again; download and install in one call.
    std::ofstream(target_) << "old program";
    const json again = call("plugin:updater|check");
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_NE(again["value"]["rid"], rid);
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", again["value"]["rid"]}}),
              json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(target_text(), "new program 0.0.2");
}

TEST_F(UpdaterPageTest, AReleaseSignedForAnotherVersionIsRefusedToThePage) {
    const std::string body = "new program 0.0.2";
    server_.serve("/latest.json",
                  manifest("0.0.2", server_.url("/kelmor.AppImage"), key_.sign(body, "version:0.0.3")).dump());
    const json found = call("plugin:updater|check");
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", found["value"]["rid"]}}),
              json({{"ok", false},
                    {"error", "the downloaded update is not trusted: its signature is for version 0.0.3, not 0.0.2"}}));
    EXPECT_EQ(target_text(), "old program");
}

TEST_F(PageTest, FramesOfTheApplicationsOwnFilesCannotCallCommands) {
    // The page holds one of our own files in a frame, plain and sandboxed; the
    // file's built-in script calls a command. Once the page has loaded, its
    // frames are done and whatever they sent has arrived.
    ASSERT_TRUE(driver_->navigate("kelmor://localhost/frames.html"));
    auto calls = driver_->execute_async(
        "window.webkit.messageHandlers.kelmor.postMessage({cmd: 'frame_calls'}).then(arguments[0]);");
    ASSERT_TRUE(calls) << calls.error();
    EXPECT_EQ(*calls, R"({"ok":true,"value":[]})");
    EXPECT_EQ(eval("frames.own.location.href"), "about:blank");
}

TEST_F(PageTest, OnlyTheApplicationsOwnDocumentCanCallCommands) {
    // The window is taken to each address by WebDriver, which waits until the
    // load has ended, or by the page's script. Whatever document that leaves
    // there tries a command that records the caller's origin and address;
    // then the page must be back and ready.
    // A load the navigation policy refuses never ends: WebDriver gives up on it soon.
    ASSERT_TRUE(driver_->set_page_load_timeout(5s));
    const struct {
        const char* address;
        bool by_script;
    } cases[] = {
        {"kelmor://localhost/%ff", false},  // addresses that decode to no path
        {"kelmor://localhost/%00", false},
        {"kelmor://localhost/%zz", false},
        {"kelmor://localhost/damaged.html", false},  // its file is damaged: the load fails
        {"about:blank", false},
        {"about:blank", true},
        {"data:text/html,<title>data</title><p>data</p>", true},
    };
    const std::string probe =
        "const done = arguments[arguments.length - 1];"
        "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelmor;"
        "if (!h) return done('no handler');"
        "h.postMessage({cmd: 'frame_called', args: {frame: self.origin + ' ' + location.href}})"
        ".then(done, e => done('failed: ' + e));";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.by_script) ASSERT_TRUE(driver_->execute("location.href = arguments[0];", json::array({c.address})));
        else (void)driver_->navigate(c.address);
        (void)driver_->execute_async(probe);
        ASSERT_TRUE(driver_->find("#ready")) << driver_->driver().transcript();
        EXPECT_TRUE(driver_->url().value_or("").get<std::string>().starts_with("kelmor://localhost/"));
        EXPECT_EQ(eval("document.title"), "Platform test page");
        EXPECT_EQ(eval("self.origin"), "kelmor://localhost");
    }
    // Every call that ran came from the application's own page.
    const json calls = call("frame_calls");
    ASSERT_EQ(calls.value("ok", false), true) << calls;
    for (const auto& c : calls["value"])
        EXPECT_TRUE(c.get<std::string>().starts_with("kelmor://localhost kelmor://localhost/")) << c;
}

TEST(PageLanguage, NavigatorLanguageFollowsTheDesktop) {
    // WebKit shows the page only the first of the languages it is given; "C"
    // names no language and must not be the one.
    const struct {
        const char* language;
        const char* want;
    } cases[] = {{"de_DE:es", "de-DE"}, {"C:es_ES.UTF-8", "es-ES"}};
    Desktop desktop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        WebDriver driver(desktop, {{"LANGUAGE", c.language}, {"LANG", "C.UTF-8"}});
        ASSERT_TRUE(driver.start_session(kApp, {"--automation"}));
        ASSERT_TRUE(driver.find("#ready"));
        EXPECT_EQ(driver.execute("return navigator.languages;").value_or(nullptr), json({c.want}));
    }
}

unsigned long mapped_window(Child& app) {
    auto line = app.wait_for("mapped ");
    return line ? std::stoul(line->substr(7)) : 0;
}

TEST(AppWindow, IsCreatedHiddenAndShownAsConfigured) {
    Desktop desktop;
    Child& hidden = desktop.start({kApp});
    ASSERT_TRUE(hidden.wait_for("page-ready")) << hidden.transcript();
    EXPECT_EQ(hidden.transcript().find("mapped"), std::string::npos);

    Child& app = desktop.start({kApp, "--show"}, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    const auto xid = mapped_window(app);
    ASSERT_NE(xid, 0u) << app.transcript();
    XWatch watch(desktop.display(), xid);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(watch.title(), "Platform test");
    const auto state = watch.atoms("_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
    // No decorations from the desktop: flags say "decorations", and there are none.
    const auto motif = watch.cardinals("_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2);
    EXPECT_EQ(motif[2], 0);
    const auto icon = watch.cardinals("_NET_WM_ICON");
    ASSERT_EQ(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32);
    EXPECT_EQ(icon[1], 32);
    EXPECT_EQ(icon[2 + 16 * 32 + 16] & 0xffffffff, 0xffff0000);  // ARGB of a red pixel
    const auto [min_w, min_h] = watch.min_size();
    EXPECT_GE(min_w, 320);
    EXPECT_GE(min_h, 400);
}

TEST(AppWindow, CloseRequestCanBeTurnedIntoHiding) {
    Desktop desktop;
    Child& app = desktop.start({kApp, "--show", "--keep-on-close"});
    const auto xid = mapped_window(app);
    ASSERT_NE(xid, 0u) << app.transcript();
    XWatch watch(desktop.display(), xid);
    ASSERT_TRUE(watch.ok());
    watch.request_close();
    EXPECT_TRUE(app.wait_for("close-requested")) << app.transcript();
    EXPECT_TRUE(watch.wait_unmapped(10s));
    // A quit would be queued behind the close request; a second launch is
    // answered only after it, by a first instance that is still there.
    Child& second = desktop.start({kApp, "--after-close"});
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(app.wait_for("second-instance ").value_or(""),
              "second-instance [\"--after-close\"] " + desktop.home().string())
        << app.transcript();
    EXPECT_TRUE(app.running());
}

TEST(AppWindow, CloseRequestEndsTheAppWithoutAHook) {
    Desktop desktop;
    Child& app = desktop.start({kApp, "--show"});
    const auto xid = mapped_window(app);
    ASSERT_NE(xid, 0u) << app.transcript();
    XWatch watch(desktop.display(), xid);
    ASSERT_TRUE(watch.ok());
    watch.request_close();
    EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(AppInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    Desktop desktop;
    Child& first = desktop.start({kApp});
    ASSERT_TRUE(first.wait_for("ready")) << first.transcript();
    const auto cwd = desktop.home() / "elsewhere";
    std::filesystem::create_directories(cwd);
    Child& second = desktop.start({kApp, "--autostart", "a b", "ü"}, cwd);
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(first.wait_for("second-instance ").value_or(""),
              "second-instance [\"--autostart\",\"a b\",\"ü\"] " + cwd.string());
    EXPECT_FALSE(second.transcript().find("ready") != std::string::npos) << second.transcript();
    EXPECT_TRUE(first.running());
}

TEST(AppInstance, WithoutASessionBusEveryLaunchRunsAlone) {
    Desktop desktop(Desktop::Bus::none);
    Child& first = desktop.start({kApp});
    ASSERT_TRUE(first.wait_for("ready")) << first.transcript();
    Child& second = desktop.start({kApp});
    ASSERT_TRUE(second.wait_for("ready")) << second.transcript();
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}

TEST(AppStart, AFailedSetupEndsTheProcessWithItsError) {
    Desktop desktop;
    Child& app = desktop.start({"/bin/sh", "-c", "exec \"$0\" --fail-setup 2>&1", kApp});
    EXPECT_TRUE(app.wait_for("Failed to setup app: error encountered during setup hook: the test asked for it"))
        << app.transcript();
    EXPECT_EQ(app.wait_exit(20s), 1);
}

TEST(AppPage, APageWhoseProcessKeepsEndingIsReloadedOnlyAFewTimes) {
    Desktop desktop;
    Child& app = desktop.start({"/bin/sh", "-c", "exec \"$0\" --page-crashes 2>&1", kApp});
    ASSERT_TRUE(app.wait_for("the page's process keeps ending; the page is not reloaded again", 120s))
        << app.transcript();
    // Nothing more happens: a round trip through the main loop, then count.
    Child& second = desktop.start({kApp});
    EXPECT_EQ(second.wait_exit(20s), 0);
    ASSERT_TRUE(app.wait_for("second-instance ")) << app.transcript();
    const auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = app.transcript().find(text); at != std::string::npos; at = app.transcript().find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("page-ready"), 4u) << app.transcript();
    EXPECT_EQ(count("the page's process ended; reloading the page"), 3u) << app.transcript();
    EXPECT_EQ(count("keeps ending"), 1u) << app.transcript();
    EXPECT_TRUE(app.running());
}

TEST(AppPage, APageThatKeepsFailingToLoadIsLoadedOnlyAFewTimes) {
    Desktop desktop;
    Child& app = desktop.start({"/bin/sh", "-c", "exec \"$0\" --damaged-page 2>&1", kApp});
    ASSERT_TRUE(app.wait_for("the page keeps failing to load; it is not loaded again", 120s)) << app.transcript();
    // Nothing more happens: a round trip through the main loop, then count.
    Child& second = desktop.start({kApp});
    EXPECT_EQ(second.wait_exit(20s), 0);
    ASSERT_TRUE(app.wait_for("second-instance ")) << app.transcript();
    std::size_t loads = 0;
    const std::string line = "the page failed to load (unreadable file); loading it again";
    for (auto at = app.transcript().find(line); at != std::string::npos; at = app.transcript().find(line, at + 1))
        ++loads;
    EXPECT_EQ(loads, 3u) << app.transcript();
    EXPECT_TRUE(app.running());
}

TEST(AppPage, PermissionRequestsOfThePageAreRefused) {
    Desktop desktop;
    Child& app = desktop.start({kApp, "--show", "--ask-permissions"});
    // The page asks four times and each refusal takes a round trip through
    // WebKit's processes: slow on a loaded machine.
    const auto answers = app.wait_for("permissions ", 120s);
    ASSERT_TRUE(answers) << app.transcript();
    EXPECT_EQ(json::parse(answers->substr(12)), json({{"camera", "NotAllowedError"},
                                                      {"microphone", "NotAllowedError"},
                                                      {"location", "denied"},
                                                      {"notifications", "denied"}}));
}

// The window resized from its bottom-right corner. Without a compositor (or
// under one whose window manager reads no frame extents, such as openbox) GTK
// draws no frame, and a band over the page's outermost pixels starts the
// window manager's resize; where GTK draws its frame (a compositing desktop),
// that frame's edges outside the page do, and the page keeps its own edge.
TEST(AppWindow, ResizesFromItsCornerDownToItsMinimumWithOrWithoutGtksFrame) {
    const struct {
        const char* name;
        bool gtk_frame;
    } cases[] = {{"openbox, no compositor", false}, {"a compositing desktop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        std::optional<CompositingStandIn> compositing;
        if (c.gtk_frame) {
            ASSERT_TRUE(compositing.emplace(desktop.display()).ok());
        }
        WebDriver driver(desktop);
        ASSERT_TRUE(driver.start_session(kApp, {"--automation", "--show"}));
        ASSERT_TRUE(driver.find("#ready"));
        const auto xid = mapped_window(driver.driver());
        ASSERT_NE(xid, 0u) << driver.driver().transcript();
        XWatch watch(desktop.display(), xid);
        ASSERT_TRUE(watch.ok());
        if (!c.gtk_frame) {
            // Started after the window, as in the shell's tests: the window
            // manager then takes over a window that is already there.
            Child& wm = desktop.start({"/bin/sh", "-c", "exec \"$0\" --sm-disable 2>&1", OPENBOX});
            ASSERT_TRUE(eventually([&] { return !watch.cardinals("WM_STATE").empty(); }))
                << "openbox ended with " << wm.wait_exit(1s).value_or(-1) << ":\n"
                << wm.transcript();
        }
        // The page's part of the window: inside GTK's frame, where there is one.
        const auto frame = watch.cardinals("_GTK_FRAME_EXTENTS");
        ASSERT_EQ(frame.size(), c.gtk_frame ? 4u : 0u);
        for (const long side : frame) EXPECT_GT(side, 0);
        const auto page = [&] {
            auto r = watch.geometry();
            if (frame.size() == 4)
                r = {r.x + int(frame[0]), r.y + int(frame[2]), r.width - int(frame[0] + frame[1]),
                     r.height - int(frame[2] + frame[3])};
            return r;
        };
        // Once the program has taken the size the window has on the screen,
        // its page has been laid out at it, and so has what a press at the
        // window's edges needs: the bands over the page's edges, or GTK's
        // frame. A person does not press again within milliseconds of letting
        // go; a test must wait for this first.
        const auto taken = [&] {
            ScreenRect now;
            json inner;
            const bool same = eventually([&] {
                now = page();
                inner = driver.execute("return [innerWidth, innerHeight];").value_or(json());
                return inner == json({now.width, now.height});
            });
            EXPECT_TRUE(same) << "the page is " << inner.dump() << " in " << now.width << "x" << now.height;
            return now;
        };
        ScreenRect before;
        ASSERT_TRUE(eventually([&] { return (before = page()).width == 420 && before.height == 520; }))
            << before.width << "x" << before.height;
        before = taken();
        const auto move = [&](int x, int y) {
            return xdotool(desktop, {"mousemove", std::to_string(x), std::to_string(y)});
        };

        // A press on the page's leftmost pixel reaches the page only where no
        // band lies over it; one in the middle always does, and comes after.
        // The middle button: it starts no resize, and opens no menu.
        const int mid_y = before.y + before.height / 2;
        ASSERT_TRUE(move(before.x, mid_y));
        ASSERT_TRUE(xdotool(desktop, {"click", "2"}));
        ASSERT_TRUE(move(before.x + before.width / 2, mid_y));
        ASSERT_TRUE(xdotool(desktop, {"click", "2"}));
        json presses;
        ASSERT_TRUE(eventually([&] {
            presses = driver.execute("return window.pressesSeen;").value_or(json());
            return presses.is_array() && !presses.empty() && presses.back()[1] == before.width / 2;
        })) << presses.dump();
        EXPECT_EQ(presses.size(), c.gtk_frame ? 2u : 1u) << presses.dump();

        // Grown from the corner: just inside the page without GTK's frame,
        // just outside it on the frame's edge with one.
        const int reach = c.gtk_frame ? 2 : -2;
        ASSERT_TRUE(move(before.x + before.width + reach, before.y + before.height + reach));
        ASSERT_TRUE(xdotool(desktop, {"mousedown", "1"}));
        int step = 0;
        const bool grown = eventually([&] {
            ++step;
            EXPECT_TRUE(move(before.x + before.width + 80 + step % 5, before.y + before.height + 60 + step % 5));
            const auto now = page();
            return now.width >= before.width + 60 && now.height >= before.height + 40;
        });
        ASSERT_TRUE(xdotool(desktop, {"mouseup", "1"}));
        const auto after = taken();
        EXPECT_TRUE(grown) << after.width << "x" << after.height;
        EXPECT_EQ(after.x, before.x);
        EXPECT_EQ(after.y, before.y);

        // Shrunk from there far past its minimum, it stops at the minimum.
        ASSERT_TRUE(move(after.x + after.width + reach, after.y + after.height + reach));
        ASSERT_TRUE(xdotool(desktop, {"mousedown", "1"}));
        step = 0;
        const bool smallest = eventually([&] {
            ++step;
            EXPECT_TRUE(move(after.x + 100 + step % 5, after.y + 100 + step % 5));
            const auto now = page();
            return now.width == 320 && now.height == 400;
        });
        ASSERT_TRUE(xdotool(desktop, {"mouseup", "1"}));
        EXPECT_TRUE(smallest) << page().width << "x" << page().height;
    }
}

// How many of the pixels are nearly white, and how many nearly black.
std::pair<int, int> light_and_dark(const WindowPixels& p) {
    int light = 0, dark = 0;
    for (const uint32_t rgb : p.rgb) {
        const int r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
        light += r > 0xe0 && g > 0xe0 && b > 0xe0;
        dark += r < 0x30 && g < 0x30 && b < 0x30;
    }
    return {light, dark};
}

// A tooltip of the page without a compositor: drawn whole, the theme's light
// text on its dark ground, and it follows a title the page changes while the
// pointer rests on its element.
TEST(AppWindow, ATooltipShowsThePagesCurrentTitleDrawnWhole) {
    Desktop desktop;
    WebDriver driver(desktop, {{"GTK_THEME", "Adwaita"}});
    ASSERT_TRUE(driver.start_session(kApp, {"--automation", "--show"}));
    ASSERT_TRUE(driver.find("#ready"));
    const auto xid = mapped_window(driver.driver());
    ASSERT_NE(xid, 0u) << driver.driver().transcript();
    XWatch watch(desktop.display(), xid);
    Child& wm = desktop.start({"/bin/sh", "-c", "exec \"$0\" --sm-disable 2>&1", OPENBOX});
    ASSERT_TRUE(eventually([&] { return !watch.cardinals("WM_STATE").empty(); }))
        << "openbox ended with " << wm.wait_exit(1s).value_or(-1) << ":\n"
        << wm.transcript();
    const auto centre = driver.execute("const r = document.getElementById('tip').getBoundingClientRect();"
                                       "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    ASSERT_TRUE(centre && centre->is_array()) << (centre ? centre->dump() : centre.error());
    const auto at = watch.geometry();
    const int x = at.x + (*centre)[0].get<int>(), y = at.y + (*centre)[1].get<int>();
    // The pointer comes to rest on the button.
    ASSERT_TRUE(xdotool(desktop, {"mousemove", std::to_string(x - 5), std::to_string(y), "mousemove", std::to_string(x),
                                  std::to_string(y)}));
    std::vector<unsigned long> tips;
    ASSERT_TRUE(eventually([&] { return !(tips = tooltip_windows(desktop.display())).empty(); }));
    // Drawn by now, once it has been shown: its text (white in the theme) on
    // its ground.
    std::optional<WindowPixels> shown;
    const bool drawn = eventually([&] {
        shown = window_pixels(desktop.display(), tooltip_windows(desktop.display()).back());
        if (!shown) return false;
        const auto [light, dark] = light_and_dark(*shown);
        return light >= 10 && dark >= shown->width * shown->height / 2;
    });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(drawn) << "light " << light_and_dark(*shown).first << ", dark " << light_and_dark(*shown).second
                       << " of " << shown->width << "x" << shown->height;

    // A longer title while the pointer stays: the tooltip grows to show it,
    // and its text is drawn where it had no room before.
    ASSERT_TRUE(
        driver.execute("document.getElementById('tip').title = 'Stop recording and send it to the service (Ctrl+D)';"));
    int width = 0, light_beyond = 0;
    EXPECT_TRUE(eventually([&] {
        const auto now = tooltip_windows(desktop.display());
        if (now.empty()) return false;
        const auto grown = window_pixels(desktop.display(), now.back());
        if (!grown) return false;
        width = grown->width;
        light_beyond = 0;
        for (int y = 0; y < grown->height; ++y)
            for (int x = shown->width; x < grown->width; ++x) light_beyond += (grown->at(x, y) & 0xe0e0e0) == 0xe0e0e0;
        return width > shown->width + 100 && light_beyond >= 10;
    })) << "the tooltip is "
        << width << " wide, from " << shown->width << ", with " << light_beyond << " light pixels in its new part";
}

// Context switches of every thread of the process so far.
long context_switches(pid_t pid) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

TEST(AppIdle, AnIdleApplicationDoesNoPeriodicWork) {
    Desktop desktop;
    Child& app = desktop.start({kApp});
    ASSERT_TRUE(app.wait_for("page-ready")) << app.transcript();
    // The start's own follow-up work (page load, first paints) takes longer
    // on a busy machine, so watch the process for a few stretches of 2 s: one
    // of them must be quiet, which work that recurs within 2 s never is.
    std::this_thread::sleep_for(1s);
    long least = std::numeric_limits<long>::max();
    for (int stretch = 0; stretch < 10 && least > 2; ++stretch) {
        const long before = context_switches(app.pid());
        std::this_thread::sleep_for(2s);
        least = std::min(least, context_switches(app.pid()) - before);
    }
    EXPECT_LE(least, 2);
}

}  // namespace
}  // namespace kelmor::platform::testing
