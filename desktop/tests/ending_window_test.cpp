// The open texts across the program's end, in its own window on a private
// display and session bus: typed into both editors, the program ended by the
// tray's Quit, by end signals (a logout), or by its display going away,
// started again, and the texts are back. The keys (the draft's data key among
// them) live in files, so they outlive the process as the keyring's would,
// and the test opens the draft with them to see what a later start would find.
#include "base/fsutil.h"
#include "base/json.h"
#include "store/draft.h"
#include "store/vault.h"
#include "support/desktop.h"
#include "support/fake_secret_store.h"
#include "support/page_driver.h"
#include "support/provider_fake.h"
#include "support/tray_bus.h"
#include "support/wait.h"
#include "support/webdriver.h"
#include "support/x_keys.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// The ending ends the process 3.5 s after its start at the latest, whatever
// the page does (about a second when it answers): an end that takes far
// longer than that breaks its promise.
constexpr auto kEndsWithin = 10s;

// Its exit status once it has ended its own work within that bound; how long
// the kernel then takes to free the process is not the program's doing.
std::optional<int> ends_in_time(Child& app) {
    if (!app.wait_ended(kEndsWithin)) return std::nullopt;
    return app.wait_exit();
}

enum class End { quit, sigterm };

// The lines the program wrote on its own ("kelmor: …").
std::string own_lines(const std::string& transcript) {
    std::istringstream lines(transcript);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("kelmor: ")) out += line + "\n";
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The peak of the process's resident memory and its thread count, from /proc.
struct Footprint {
    long peak_kib = 0;
    long threads = 0;
};

Footprint footprint(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Footprint f;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) f.peak_kib = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    }
    return f;
}

class EndingWindowTest : public ::testing::Test {
protected:
    EndingWindowTest() : bus_(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS")) {}

    // The program with the built page, its standard error on the pipe read.
    Child& start(const std::vector<std::string>& extra = {}, std::map<std::string, std::string> env = {}) {
        target_ = "127.0.0.1:" + std::to_string(platform::testing::free_port());
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kHost, "--automation"};
        if (!in_keyring_) argv.insert(argv.end(), {"--secrets-folder", (desktop_.home() / "secrets").string()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        env["WEBKIT_INSPECTOR_SERVER"] = target_;
        Child& app = desktop_.start(argv, {}, env);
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

    // Types the two texts, the dictated one in the Dictation view and the
    // other in the Read aloud view.
    static void type_both(WebDriver& driver, const std::string& dictated, const std::string& to_read) {
        ASSERT_NO_FATAL_FAILURE(type(driver, kDictationField, dictated));
        ASSERT_NO_FATAL_FAILURE(show(driver, "Read aloud"));
        ASSERT_NO_FATAL_FAILURE(type(driver, kSpeechField, to_read));
    }

    void expect_both_back(const std::string& dictated, const std::string& to_read) {
        Child& again = start();
        auto driver = page();
        ASSERT_TRUE(driver) << again.transcript();
        EXPECT_EQ(field_becomes(*driver, kDictationField, dictated), dictated) << again.transcript();
        ASSERT_NO_FATAL_FAILURE(show(*driver, "Read aloud"));
        EXPECT_EQ(field_becomes(*driver, kSpeechField, to_read), to_read);
        // Taken and put back into the editors, and so kept again at once.
        const draft::Draft both{dictated, to_read};
        EXPECT_TRUE(kelmor::testing::eventually([&] { return draft_on_disk() == both; }));
    }

    // Ends the program as asked; it says nothing of its own.
    void end(Child& app, End how) {
        if (how == End::quit) {
            ASSERT_TRUE(bus_.wait_items(kAppId)) << app.transcript();
            ASSERT_TRUE(bus_.click(kAppId, "Quit"));
        } else {
            ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(ends_in_time(app), 0) << app.transcript();
        const auto out = app.output_to_end();
        ASSERT_TRUE(out) << "its output did not end: " << app.transcript();
        EXPECT_EQ(own_lines(*out), "") << *out;
    }

    fs::path draft_file() const { return desktop_.home() / "data" / kAppId / "draft.kld"; }

    // The draft as the next start would read it, opened with the data key in
    // the secrets folder (named by its account's bytes in hex); nothing when
    // there is none or it cannot be read.
    std::optional<draft::Draft> draft_on_disk() const {
        const auto sealed = fsutil::read_file(draft_file());
        if (!sealed) return std::nullopt;
        const std::string key = read_all(desktop_.home() / "secrets" / "756e73656e742d6b6579");
        auto secrets = std::make_shared<kelmor::testing::FakeSecretStore>();
        secrets->put(secrets::SecretName::unsent_key(), std::vector<uint8_t>(key.begin(), key.end()));
        const auto plain = vault::Vault(secrets, secrets::SecretName::unsent_key()).open(*sealed);
        if (!plain) return std::nullopt;
        auto parsed =
            kelmor::json::parse_strict(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!parsed) return std::nullopt;
        auto read = draft::read_draft(*parsed);
        if (!read) return std::nullopt;
        return *read;
    }

    // Types into both editors, ends the program, starts it again: both texts are back.
    void texts_outlive(End how) {
        Child& first = start();
        auto driver = page();
        ASSERT_TRUE(driver) << first.transcript();
        const std::string dictated = "Notiz vor dem Beenden";
        const std::string to_read = "Kapitel eins";
        ASSERT_NO_FATAL_FAILURE(type_both(*driver, dictated, to_read));
        ASSERT_NO_FATAL_FAILURE(end(first, how));
        EXPECT_TRUE(fs::exists(draft_file()));
        expect_both_back(dictated, to_read);
    }

    // Types into both editors of a program on a display of its own, waits
    // until they are kept (a second after the last key), ends that display
    // (not the program): at the next start both texts are back.
    void texts_outlive_their_display(Child& display, const std::map<std::string, std::string>& env) {
        Child& first = start({}, env);
        auto driver = page();
        ASSERT_TRUE(driver) << first.transcript();
        const std::string dictated = "Notiz vor dem Abmelden";
        const std::string to_read = "Kapitel zwei";
        ASSERT_NO_FATAL_FAILURE(type_both(*driver, dictated, to_read));
        const draft::Draft both{dictated, to_read};
        ASSERT_TRUE(kelmor::testing::eventually([&] { return draft_on_disk() == both; })) << first.transcript();
        display.stop();
        // The toolkit ends the program when its display is gone.
        EXPECT_TRUE(ends_in_time(first)) << first.transcript();
        expect_both_back(dictated, to_read);
    }

    // The Quit question's windows once one shows.
    std::vector<unsigned long> question() const {
        std::vector<unsigned long> found;
        kelmor::testing::eventually(
            [&] { return !(found = viewable_windows(desktop_.display(), "Quit Kelmor?")).empty(); });
        return found;
    }

    // Types the keys into the question.
    void answer(unsigned long asked, const std::string& keys) {
        ASSERT_TRUE(set_input_focus(desktop_.display(), asked));
        ASSERT_TRUE(platform::testing::xdotool(desktop_, {"key", keys}));
    }

    fs::path unsent_folder() const { return desktop_.home() / "data" / kAppId / "unsent"; }
    fs::path locked_mark() const { return desktop_.home() / "secrets" / "locked"; }

    Desktop desktop_;
    TrayBus bus_;
    std::string target_;
    // The keys in the Secret Service on the test's bus, where one runs,
    // rather than in files.
    bool in_keyring_ = false;
};

TEST_F(EndingWindowTest, TextsTypedBeforeQuitAreBackAtTheNextStart) { texts_outlive(End::quit); }

TEST_F(EndingWindowTest, TextsTypedBeforeALogoutAreBackAtTheNextStart) { texts_outlive(End::sigterm); }

// Typed as a user types, on the test display, into a page slower than the
// typing, and the Dictation section clicked 0.2 s after the last key: the
// engine hands the click to the page ahead of keys still on their way, and
// those keys still go into the field, are kept and are back at the next start.
TEST_F(EndingWindowTest, KeysTypedJustBeforeAClickOnAnotherSectionStayInTheirField) {
    Child& first = start();
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    ASSERT_NO_FATAL_FAILURE(show(*driver, "Read aloud"));
    auto field = driver->find(kSpeechField);
    ASSERT_TRUE(field) << field.error();
    ASSERT_TRUE(driver->click(*field));
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u) << first.transcript();
    const auto origin = window_origin(desktop_.display(), windows.front());
    ASSERT_TRUE(origin);
    // Keys typed before the window has the keyboard focus are lost: the first
    // word again until the field holds it.
    const std::string start_of_text = "login3 ";
    bool focused = false;
    for (int attempt = 0; attempt < 4 && !focused; ++attempt) {
        ASSERT_TRUE(set_input_focus(desktop_.display(), windows.front()));
        ASSERT_TRUE(platform::testing::xdotool(desktop_, {"key", "ctrl+a", "BackSpace", "type", start_of_text}));
        focused = kelmor::testing::eventually(
            [&] {
                return driver->execute("return document.querySelector(arguments[0]).value;",
                                       json::array({kSpeechField})) == json(start_of_text);
            },
            10s);
    }
    ASSERT_TRUE(focused);
    // Each key holds the page for 250 ms, over ten times the typing's pace,
    // so that keys are still on their way at the press even when a busy
    // machine holds xdotool back by seconds; what the field holds when the
    // press comes shows it.
    ASSERT_TRUE(driver->execute(
        "const field = arguments[0];"
        "document.addEventListener('keydown', () => { const t = performance.now(); while (performance.now() < t + 250); },"
        "  true);"
        "window.addEventListener('mousedown', () => { window.heldAtThePress = document.querySelector(field).value; },"
        "  {capture: true, once: true});"
        "return true;",
        json::array({kSpeechField})));
    const auto tab = driver->execute(
        "const r = document.querySelector(\"header button[aria-label='Dictation']\").getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(tab && tab->is_array()) << (tab ? tab->dump() : tab.error());
    const std::string text = start_of_text + "quick switch words";
    // A key each 20 ms: xdotool waits half its delay after a press and after a release.
    ASSERT_TRUE(platform::testing::xdotool(
        desktop_, {"mousemove", std::to_string(origin->first + (*tab)[0].get<int>()),
                   std::to_string(origin->second + (*tab)[1].get<int>()), "type", "--delay", "40", "--terminator",
                   "END", text.substr(start_of_text.size()), "END", "sleep", "0.2", "click", "1"}));
    // Kept a second after the last key, all of it.
    const draft::Draft typed{"", text};
    ASSERT_TRUE(kelmor::testing::eventually([&] { return draft_on_disk() == typed; }))
        << "kept: \"" << draft_on_disk().value_or(draft::Draft{}).speech << "\"";
    const auto held = driver->execute("return [window.heldAtThePress ?? null, document.querySelector('[data-section]')"
                                      ".dataset.section];");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ((*held)[1], "dictation");
    ASSERT_TRUE((*held)[0].is_string()) << *held;
    EXPECT_LT((*held)[0].get<std::string>().size(), text.size()) << "the press came after the last key";
    ASSERT_NO_FATAL_FAILURE(show(*driver, "Read aloud"));
    EXPECT_EQ(field_becomes(*driver, kSpeechField, text), text);
    ASSERT_NO_FATAL_FAILURE(end(first, End::sigterm));
    expect_both_back("", text);
}

TEST_F(EndingWindowTest, TextsOutliveAnXServerThatEnds) {
    Child& xvfb = desktop_.start(
        {"/bin/sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset 2>/dev/null"});
    const auto number = xvfb.next_line(20s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    texts_outlive_their_display(xvfb, {{"DISPLAY", ":" + *number}});
}

// Weston runs in a window of the test's X display, which gives it a seat.
TEST_F(EndingWindowTest, TextsOutliveAWaylandCompositorThatEnds) {
    const std::string socket = "wayland-kelmor";
    Child& weston = desktop_.start({KELMOR_WESTON, "--backend=x11-backend.so", "--socket=" + socket, "--idle-time=0",
                                    "--log=" + (desktop_.home() / "weston.log").string()});
    ASSERT_TRUE(kelmor::testing::eventually([&] { return fs::exists(desktop_.home() / "run" / socket); }))
        << weston.transcript();
    texts_outlive_their_display(weston, {{"WAYLAND_DISPLAY", socket}, {"GDK_BACKEND", "wayland"}});
}

// logind ends a session's processes with SIGTERM and at once SIGHUP.
TEST_F(EndingWindowTest, ASighupRightAfterTheSigtermOfALogoutDoesNotCutTheEndingShort) {
    Child& first = start();
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    const std::string dictated = "Notiz vor der Abmeldung";
    const std::string to_read = "Kapitel drei";
    ASSERT_NO_FATAL_FAILURE(type_both(*driver, dictated, to_read));
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(first.pid(), SIGHUP), 0);
    EXPECT_EQ(ends_in_time(first), 0) << first.transcript();
    expect_both_back(dictated, to_read);
}

TEST_F(EndingWindowTest, SignalsThatWouldEndTheProgramEndItAsALogoutDoesOrAreIgnored) {
    Child& first = start();
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    ASSERT_NO_FATAL_FAILURE(type(*driver, kDictationField, "Notiz"));
    // The web engine's own signal, from outside, and one that is ignored.
    ASSERT_EQ(::kill(first.pid(), SIGPIPE), 0);
    ASSERT_EQ(::kill(first.pid(), SIGUSR1), 0);
    EXPECT_EQ(ends_in_time(first), 0) << first.transcript();
    const auto out = first.output_to_end();
    ASSERT_TRUE(out) << first.transcript();
    EXPECT_EQ(own_lines(*out), "") << *out;
    EXPECT_EQ(draft_on_disk(), (draft::Draft{"Notiz", ""}));
    // The tray's picture went with the program.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("kelmor-tray-" + std::to_string(first.pid()) + "-"))
            << entry.path();
}

TEST_F(EndingWindowTest, EightMebibytesOfTextOutliveALogout) {
    Child& first = start();
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < (8 << 20) / 32; ++i) t += "Ein langer Text, Zeile um Zeile.\n";
        return t;
    }();
    // Put in as a paste would, in one change; again until the page, still
    // setting itself up, keeps it.
    ASSERT_EQ(page_until(*driver,
                         "(() => { const [field, count] = arguments; const f = document.querySelector(field);"
                         "  if (!f) return false;"
                         "  if (f.value.length === count * 33) return true;"
                         "  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')"
                         "    .set.call(f, 'Ein langer Text, Zeile um Zeile.\\n'.repeat(count));"
                         "  f.dispatchEvent(new Event('input', {bubbles: true}));"
                         "  return f.value.length === count * 33; })()",
                         json::array({kDictationField, (8 << 20) / 32})),
              true);
    ASSERT_TRUE(kelmor::testing::eventually(
        [&] {
            return draft_on_disk() == draft::Draft{text, ""};
        },
        60s))
        << first.transcript();
    // The page lays the text out for a while; its answer to the ending
    // comes once it answers again.
    ASSERT_TRUE(driver->execute("return true;"));
    ASSERT_NO_FATAL_FAILURE(end(first, End::sigterm));

    Child& second = start();
    auto again = page();
    ASSERT_TRUE(again) << second.transcript();
    EXPECT_EQ(page_until(*again, "document.querySelector(arguments[0])?.value.length === arguments[1]",
                         json::array({kDictationField, text.size()})),
              true);
    EXPECT_EQ(again
                  ->execute("return document.querySelector(arguments[0]).value === arguments[1];",
                            json::array({kDictationField, text}))
                  .value_or(json()),
              true);
}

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

TEST_F(EndingWindowTest, AnEndDuringASaveWaitsForItAndLeavesNoTemporaryFile) {
    // Every write waits a moment before it takes the file's place, as on a
    // slow disk; the command test page does not answer the ending.
    Child& first = start({"--commands", "--slow-writes", "2000"});
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    const fs::path temporary = fsutil::sibling(draft_file(), ".tmp");
    ASSERT_TRUE(driver->execute("window.webkit.messageHandlers.kelmor.postMessage({cmd: 'draft_save', args: {draft: "
                                "{dictation: 'mitten im Sichern', speech: ''}}}); return true;"));
    ASSERT_TRUE(kelmor::testing::eventually([&] { return fs::exists(temporary); })) << first.transcript();
    // The keeping may take longer than its bound, and say so; the write
    // itself still finishes.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(ends_in_time(first), 0) << first.transcript();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(draft_on_disk(), (draft::Draft{"mitten im Sichern", ""}));
}

TEST_F(EndingWindowTest, AFloodOfHandOversKeepsMemoryAndThreadsBounded) {
    // Freed memory goes back at once, so the peak shows what is held.
    const char* options = std::getenv("ASAN_OPTIONS");
    Child& app = start({"--commands"},
                       {{"ASAN_OPTIONS", std::string(options ? options : "") + ":quarantine_size_mb=8"}});
    auto driver = page();
    ASSERT_TRUE(driver) << app.transcript();
    // Hand-overs of 64 KiB each, as fast as the program answers them, with
    // 128 unanswered at any time (more would only wait in the web engine's
    // own queue); done with the count once all are answered.
    const auto flood = [&](int count) {
        return driver->execute_async(
            "const [count, done] = arguments; const text = 'x'.repeat(65536);"
            "let sent = 0, answered = 0;"
            "const post = () => {"
            "  const i = sent++;"
            "  window.webkit.messageHandlers.kelmor.postMessage("
            "    {cmd: 'draft_keep', args: {draft: {dictation: text + i, speech: ''}}}).then(() => {"
            "    if (++answered === count) done(answered); else if (sent < count) post();"
            "  });"
            "};"
            "for (let k = 0; k < 128 && sent < count; ++k) post();",
            json::array({count}));
    };
    // A first flood brings the program to its working size.
    ASSERT_EQ(flood(200).value_or(json()), 200) << app.transcript();
    const Footprint before = footprint(app.pid());
    // One three times as long adds little: of the 37.5 MiB that go through,
    // far less than half stays at any time.
    ASSERT_EQ(flood(600).value_or(json()), 600) << app.transcript();
    const Footprint after = footprint(app.pid());
    EXPECT_LT(after.peak_kib - before.peak_kib, 600 * 64 / 2) << before.peak_kib << " KiB before";
    // The pools may start a few workers more for a burst; what must not grow
    // is a thread for each hand-over (a writer each, once: 600 more).
    EXPECT_LE(after.threads, before.threads + 16);
    // One of the last ones is kept.
    const auto kept = draft_on_disk();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->dictation.starts_with(std::string(65536, 'x') + "5")) << kept->dictation.substr(65536);
}

// A draft that did not open at one start (the keyring locked then) is set
// aside; the texts typed at that start are kept meanwhile, and at a later
// start, its key reachable again, both come back.
TEST_F(EndingWindowTest, ADraftSetAsideAtOneStartComesBackAtALaterOneWithTheTextsKeptMeanwhile) {
    const fs::path locked = desktop_.home() / "secrets" / "locked";
    {
        Child& first = start();
        auto driver = page();
        ASSERT_TRUE(driver) << first.transcript();
        ASSERT_NO_FATAL_FAILURE(type(*driver, kDictationField, "Notiz eins"));
        ASSERT_TRUE(kelmor::testing::eventually([&] {
            return draft_on_disk() == draft::Draft{"Notiz eins", ""};
        })) << first.transcript();
        ASSERT_NO_FATAL_FAILURE(end(first, End::quit));
    }
    {
        std::ofstream(locked) << "\n";
        Child& second = start();
        auto driver = page();
        ASSERT_TRUE(driver) << second.transcript();
        EXPECT_EQ(
            page_until(*driver, "document.querySelector('[role=\"alert\"] p')?.textContent.includes(arguments[0])",
                       json::array({"is kept, but it cannot be opened now"})),
            true);
        fs::remove(locked);
        ASSERT_NO_FATAL_FAILURE(type(*driver, kDictationField, "Notiz zwei"));
        ASSERT_TRUE(kelmor::testing::eventually([&] {
            return draft_on_disk() == draft::Draft{"Notiz zwei", ""};
        })) << second.transcript();
        ASSERT_TRUE(bus_.wait_items(kAppId)) << second.transcript();
        ASSERT_TRUE(bus_.click(kAppId, "Quit"));
        EXPECT_EQ(ends_in_time(second), 0) << second.transcript();
    }
    Child& third = start();
    auto driver = page();
    ASSERT_TRUE(driver) << third.transcript();
    EXPECT_EQ(field_becomes(*driver, kDictationField, "Notiz eins Notiz zwei"), "Notiz eins Notiz zwei")
        << third.transcript();
    EXPECT_TRUE(kelmor::testing::eventually([&] {
        return draft_on_disk() == draft::Draft{"Notiz eins Notiz zwei", ""};
    }));
    for (const auto& entry : fs::directory_iterator(draft_file().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("draft.aside-")) << entry.path();
}

// A session that starts no Secret Service: the texts typed are not kept,
// and the page says so at once; once a keyring runs, the user's try keeps
// them, the notice goes, and a logout no longer loses them.
TEST_F(EndingWindowTest, WithNoKeyringThePageSaysTheTextsAreNotKeptUntilTheUsersTryKeepsThem) {
    in_keyring_ = true;
    const std::string typed = "Notiz ohne Schlüsselbund";
    Child& first = start();
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    ASSERT_NO_FATAL_FAILURE(type(*driver, kDictationField, typed));
    EXPECT_EQ(page_until(*driver, "document.querySelector('[role=\"alert\"] p')?.textContent.startsWith(arguments[0])",
                         json::array({"Your open texts are not being kept as you type. No keyring is running"})),
              true)
        << first.transcript();
    EXPECT_FALSE(fs::exists(draft_file()));

    ASSERT_TRUE(start_keyring(desktop_)) << "gnome-keyring did not come up";
    // The step beside the notice's Dismiss.
    const std::string step = "[role='alert'] button:not([aria-label])";
    EXPECT_EQ(driver->execute("return document.querySelector(arguments[0])?.textContent;", json::array({step}))
                  .value_or(json()),
              "Try again");
    auto button = driver->find(step);
    ASSERT_TRUE(button) << button.error();
    ASSERT_TRUE(driver->click(*button));
    EXPECT_EQ(page_until(*driver, "document.querySelector('[role=\"alert\"]') === null"), true) << first.transcript();
    EXPECT_TRUE(fs::exists(draft_file()));
    // It says that the Secret Service was missing and came.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(ends_in_time(first), 0) << first.transcript();

    Child& second = start();
    auto again = page();
    ASSERT_TRUE(again) << second.transcript();
    EXPECT_EQ(field_becomes(*again, kDictationField, typed), typed) << second.transcript();
}

// An end signal cannot ask: a recording that waits in memory is kept if the
// keyring lets it by then, and one that cannot be kept is said to be lost.
TEST_F(EndingWindowTest, AnEndSignalKeepsTheRecordingThatWaitsInMemoryOrSaysItIsLost) {
    const fs::path locked = desktop_.home() / "secrets" / "locked";
    const fs::path unsent = desktop_.home() / "data" / kAppId / "unsent";
    const auto kept_recordings = [&] {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(unsent, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            n += it->path().extension() == ".kla";
        return n;
    };
    struct Case {
        const char* what;
        const char* held;  // the test command that holds the recording
        bool reachable;    // the keyring lets it be kept once the end begins
        std::string said;
        size_t kept;  // the recordings kept by then, by this case and those before
    };
    const std::string lost = "kelmor: a recording held only in memory is lost\n";
    const Case cases[] = {
        {"the keyring still locked", "test_wait", false,
         "kelmor: a recording held only in memory is lost: the keyring is locked\n", 0},
        {"the keyring back", "test_wait", true, "", 1},
        // Not sent yet (the user's consent awaited): nobody asked to keep it.
        {"held for consent", "test_hold", true, lost, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(locked.parent_path());
        std::ofstream(locked) << "\n";
        // The keeper in the background does not try again before the end.
        Child& app = start({"--commands", "--keep-waiting-every", "3600000"});
        auto driver = page();
        ASSERT_TRUE(driver) << app.transcript();
        const json held = page_call(*driver, c.held);
        EXPECT_EQ(held.value("ok", false), true) << held;
        if (held.contains("value") && held["value"].is_boolean()) {
            EXPECT_EQ(held["value"], true);
        }
        if (c.reachable) fs::remove(locked);
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        EXPECT_EQ(ends_in_time(app), 0) << app.transcript();
        const auto out = app.output_to_end();
        ASSERT_TRUE(out) << app.transcript();
        EXPECT_EQ(own_lines(*out), c.said) << *out;
        EXPECT_EQ(kept_recordings(), c.kept);
    }
}

TEST_F(EndingWindowTest, QuitAsksFirstWhileARecordingWaitsOnlyInMemory) {
    Child& app = start({"--commands"});
    auto driver = page();
    ASSERT_TRUE(driver) << app.transcript();
    const json held = page_call(*driver, "test_hold");
    ASSERT_EQ(held.value("ok", false), true) << held;
    ASSERT_TRUE(bus_.wait_items(kAppId)) << app.transcript();

    // Keep waiting: the question goes, the program and its recording stay.
    ASSERT_TRUE(bus_.click(kAppId, "Quit"));
    auto asked = question();
    ASSERT_EQ(asked.size(), 1u) << app.transcript();
    ASSERT_NO_FATAL_FAILURE(answer(asked.front(), "Escape"));
    EXPECT_TRUE(
        kelmor::testing::eventually([&] { return viewable_windows(desktop_.display(), "Quit Kelmor?").empty(); }));
    EXPECT_EQ(page_call(*driver, "test_held", {{"id", held["value"]}}), json({{"ok", true}, {"value", true}}));
    EXPECT_TRUE(app.running());

    // Quit and lose it.
    ASSERT_TRUE(bus_.click(kAppId, "Quit"));
    asked = question();
    ASSERT_EQ(asked.size(), 1u) << app.transcript();
    ASSERT_NO_FATAL_FAILURE(answer(asked.front(), "alt+l"));
    EXPECT_EQ(ends_in_time(app), 0) << app.transcript();
}

// Started at login, the window hidden in the tray: Quit brings it back, and
// the question is its dialog, centred on it.
TEST_F(EndingWindowTest, TheQuitQuestionIsTheWindowsDialogCentredOnIt) {
    Child& app = start({"--commands", "--autostart"});
    auto driver = page();
    ASSERT_TRUE(driver) << app.transcript();
    ASSERT_EQ(page_call(*driver, "test_hold").value("ok", false), true);
    ASSERT_TRUE(bus_.wait_items(kAppId)) << app.transcript();
    ASSERT_TRUE(bus_.click(kAppId, "Quit"));
    const auto asked = question();
    ASSERT_EQ(asked.size(), 1u) << app.transcript();
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u) << app.transcript();
    EXPECT_EQ(transient_for(desktop_.display(), asked.front()), windows.front());
    const auto dialog = window_box(desktop_.display(), asked.front());
    const auto window = window_box(desktop_.display(), windows.front());
    ASSERT_TRUE(dialog && window);
    EXPECT_NEAR(dialog->x + dialog->width / 2, window->x + window->width / 2, 2);
    EXPECT_NEAR(dialog->y + dialog->height / 2, window->y + window->height / 2, 2);
    ASSERT_NO_FATAL_FAILURE(answer(asked.front(), "alt+l"));
    EXPECT_EQ(ends_in_time(app), 0) << app.transcript();
}

// The program ends while a recording is being transcribed (the provider
// holds its answer): Quit asks first, and the ending keeps the recording
// for History's "Not sent", or says in its line why it could not.
TEST_F(EndingWindowTest, AnEndDuringASendKeepsTheRecordingForTheNextStart) {
    kelmor::testing::ProviderFake fake;
    write_settings(desktop_, {{"dataProcessingConsent", true}});
    struct Case {
        const char* what;
        End how;
        bool keyring_locked;  // once the provider has the recording
        std::string said;
        size_t kept;
    };
    const Case cases[] = {
        {"Quit, asked first", End::quit, false, "", 1},
        {"a logout", End::sigterm, false, "", 1},
        {"a logout, the keyring locked", End::sigterm, true,
         "kelmor: a recording held only in memory is lost: the keyring is locked\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(unsent_folder());
        Child& app = start({"--commands", "--provider-root", fake.root()});
        auto driver = page();
        ASSERT_TRUE(driver) << app.transcript();
        EXPECT_EQ(page_call(*driver, "test_key_put", {{"group", "mistral"}, {"key", "sk-ending"}}),
                  json({{"ok", true}, {"value", true}}));
        kelmor::testing::FakeReply never = kelmor::testing::FakeReply::json("{}");
        never.cut_after = 0;
        never.hold = true;
        fake.reply(never);
        const size_t before = fake.request_count();
        const json held = page_call(*driver, "test_hold");
        ASSERT_EQ(held.value("ok", false), true) << held;
        ASSERT_TRUE(driver->execute("window.webkit.messageHandlers.kelmor.postMessage({cmd: 'dictation_send', "
                                    "args: {source: {kind: 'pending', id: arguments[0]}}}); return true;",
                                    json::array({held["value"]})));
        ASSERT_TRUE(kelmor::testing::eventually([&] { return fake.request_count() == before + 1; }))
            << app.transcript();
        EXPECT_EQ(fake.request(before).target, "/mistral/v1/audio/transcriptions");
        if (c.keyring_locked) std::ofstream(locked_mark()) << "\n";
        if (c.how == End::quit) {
            ASSERT_TRUE(bus_.wait_items(kAppId)) << app.transcript();
            ASSERT_TRUE(bus_.click(kAppId, "Quit"));
            const auto asked = question();
            ASSERT_EQ(asked.size(), 1u) << app.transcript();
            ASSERT_NO_FATAL_FAILURE(answer(asked.front(), "alt+q"));
        } else {
            ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(ends_in_time(app), 0) << app.transcript();
        const auto out = app.output_to_end();
        ASSERT_TRUE(out) << app.transcript();
        EXPECT_EQ(own_lines(*out), c.said) << *out;
        fs::remove(locked_mark());

        // In History, under "Not sent".
        Child& again = start({"--commands"});
        auto later = page();
        ASSERT_TRUE(later) << again.transcript();
        const json listed = page_call(*later, "unsent_list");
        ASSERT_EQ(listed.value("value", json::array()).size(), c.kept) << listed;
        if (c.kept == 1) {
            EXPECT_EQ(listed["value"][0]["seconds"], 1.0);
        }
        ASSERT_NO_FATAL_FAILURE(end(again, End::quit));
    }
}

// A logout ends the page's process too: the ending goes on without it, and
// what the page handed over is kept.
TEST_F(EndingWindowTest, APageProcessThatEndsDuringTheEndingIsNotLoadedAgain) {
    Child& first = start({"--commands"});
    auto driver = page();
    ASSERT_TRUE(driver) << first.transcript();
    EXPECT_EQ(page_call(*driver, "draft_save", {{"draft", {{"dictation", "vor der Abmeldung"}, {"speech", ""}}}}),
              json({{"ok", true}, {"value", nullptr}}));
    // The page's process ends as soon as the ending has reached the page.
    ASSERT_TRUE(
        driver->execute("const emit = window.__kelmorEmit;"
                        "window.__kelmorEmit = (name, payload) => {"
                        "  emit(name, payload);"
                        "  if (name === 'app://ending')"
                        "    window.webkit.messageHandlers.kelmor.postMessage({cmd: 'test_end_page', args: {}});"
                        "};"
                        "return true;"));
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(ends_in_time(first), 0) << first.transcript();
    const auto out = first.output_to_end();
    ASSERT_TRUE(out) << first.transcript();
    // Nothing of its own, nor the window's line of a page loaded again.
    EXPECT_EQ(own_lines(*out), "") << *out;
    EXPECT_EQ(out->find("the page's process ended"), std::string::npos) << *out;
    EXPECT_EQ(draft_on_disk(), (draft::Draft{"vor der Abmeldung", ""}));
}

}  // namespace
}  // namespace kelmor::desktop::testing
