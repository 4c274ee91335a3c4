// The History view of the built page in the program's window, driven by
// WebDriver, with the desktop's real Secret Service (gnome-keyring on the
// test desktop's bus) and the speech-to-text service a loopback fake: a kept
// recording is sent again, and a history whose key is gone is cleared into a
// new one.
#include "audio/wav.h"
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/provider_fake.h"
#include "support/wait.h"
#include "support/webdriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::WebDriver;
using kelmor::testing::FakeReply;
using kelmor::testing::FakeRequest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
const std::string kService = "app.kelmor.desktop";
// A key the keyring does not show may only be out of sight: the text says
// where it may be and does not advise clearing; the clear row is still there.
const std::string kKeyHidden =
    "Kelmor's key for this data is not in the keyring that is open. It may be in another keyring or KeePassXC "
    "database, or in a locked one: open or unlock that one, then try again.";
const std::string kEmpty = "Nothing here yet. When you clear the text field, the text is kept here.";

// Runs a shell command on the desktop (its bus, its HOME) to its end: its
// exit status and standard output.
std::pair<int, std::string> run_on(Desktop& desktop, const std::string& command) {
    auto& child = desktop.start({"/bin/sh", "-c", command});
    std::string out;
    while (auto line = child.next_line(60s)) out += *line + "\n";
    return {child.wait_exit(60s).value_or(-1), out};
}

std::string secret_attributes(const std::string& account) { return "service " + kService + " account " + account; }

bool stored(Desktop& desktop, const std::string& account) {
    return run_on(desktop, "secret-tool lookup " + secret_attributes(account) + " >/dev/null").first == 0;
}

// 1.6 s of a tone: shown as "2 s".
fs::path write_tone(const Desktop& desktop) {
    std::vector<float> samples(25'600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16e3));
    const auto wav = audio::encode_wav(samples, 16'000);
    const fs::path path = desktop.home() / "note.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return path;
}

std::string text_of(const std::string& s) { return json(s).dump(); }

const std::string kField = "document.querySelector(\"textarea[aria-label='Dictated text']\")";

// The page in the program's window, with the page's own waits.
class Page {
public:
    Page(Desktop& desktop, const std::vector<std::string>& args) : desktop_(desktop), driver_(desktop) {
        auto session = driver_.start_session(kHost, args, 60s);
        EXPECT_TRUE(session) << session.error();
        started_ = session.has_value();
        auto nav = driver_.find("header nav button[aria-label='History']");
        EXPECT_TRUE(nav) << nav.error() << driver_.driver().transcript();
        started_ = started_ && nav.has_value();
    }
    // Ends the session and waits until the program has let go of its name.
    void close() {
        (void)driver_.end_session();
        EXPECT_TRUE(kelmor::testing::eventually([&] { return !owned_on_bus(desktop_, kService); }, 60s));
    }
    bool started() const { return started_; }

    // Waits, inside the page, until the expression is truthy; its value.
    WebDriver::Result until(const std::string& expression) {
        return driver_.execute_async("const done = arguments[arguments.length - 1];"
                                     "const poll = () => { let v = null; try { v = (" +
                                     expression +
                                     "); } catch (e) {}"
                                     "  if (v) done(v); else setTimeout(poll, 20); };"
                                     "poll();");
    }
    // A real click on the element the expression finds once it is there.
    void click(const std::string& expression) {
        auto element = until(expression);
        ASSERT_TRUE(element) << expression << ": " << element.error();
        auto clicked = driver_.click((*element)["element-6066-11e4-a52e-4f735466cecf"].get<std::string>());
        ASSERT_TRUE(clicked) << clicked.error();
    }
    void press(const std::string& text) {
        click("[...document.querySelectorAll('main button')].find(b => b.textContent === " + text_of(text) + ")");
    }
    void section(const std::string& name) {
        click("document.querySelector(\"header nav button[aria-label='" + name + "']\")");
    }
    void expect(const std::string& expression) {
        auto r = until(expression);
        EXPECT_TRUE(r) << expression << ": " << r.error() << "\nthe page shows: " << shown();
    }
    std::string shown() {
        auto text = driver_.execute("return document.querySelector('main')?.innerText ?? '';");
        return text && text->is_string() ? text->get<std::string>() : std::string("?");
    }
    // Types into the dictation field as the user would (again, until the page
    // has taken it and offers Clear), then clears it into the history.
    void dictate_and_clear(const std::string& text) {
        click("(() => { const field = " + kField +
              "; if (!field) return null;"
              "  if (field.value !== " +
              text_of(text) +
              ") {"
              "    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, " +
              text_of(text) +
              ");"
              "    field.dispatchEvent(new Event('input', {bubbles: true}));"
              "  }"
              "  return document.querySelector(\"main button[aria-label='Clear']:not([aria-disabled])\"); })()");
        expect(kField + ".value === ''");
    }
    json call(const std::string& cmd) { return page_call(driver_, cmd); }
    WebDriver& driver() { return driver_; }

private:
    Desktop& desktop_;
    WebDriver driver_;
    bool started_ = false;
};

const std::string kMain = "document.querySelector('main').textContent";
const std::string kNoAlert = "!document.querySelector('main [role=alert]')";
std::string listed(const std::string& text) {
    return "[...document.querySelectorAll('main p')].some(p => p.textContent === " + text_of(text) + ")";
}
std::string headed(const std::string& title) {
    return "[...document.querySelectorAll('main h2')].some(h => h.textContent === " + text_of(title) + ")";
}

TEST(HistoryWindow, AKeptRecordingIsSentAgainFromTheHistoryAndLeavesTheList) {
    Desktop desktop;
    ASSERT_TRUE(start_keyring(desktop)) << "gnome-keyring did not come up";
    ASSERT_EQ(
        run_on(desktop, "printf %s sk-history | secret-tool store --label=key " + secret_attributes("api-key.mistral"))
            .first,
        0);
    write_settings(desktop, {{"uiLanguage", "en"}, {"dataProcessingConsent", true}});
    const fs::path tone = write_tone(desktop);

    std::atomic<bool> answering{false};
    kelmor::testing::ProviderFake fake;
    fake.answer([&](const FakeRequest&) {
        return answering ? FakeReply::json(R"({"text":"sent again"})")
                         : FakeReply::json(R"({"message":"Service unavailable"})", 503);
    });
    Page page(desktop, {"--automation", "--provider-root", fake.root(), "--keyring"});
    ASSERT_TRUE(page.started());

    // A file dragged over the window, once the page takes drops, then dropped:
    // it is sent at once, and the failed send keeps it, encrypted.
    page.expect("(window.__kelmorEmit('drag://over', {paths: []}), " + kMain + ".includes('Drop to transcribe'))");
    auto dropped = page.driver().execute("window.__kelmorEmit('drag://drop', {paths: [arguments[0]]}); return true;",
                                         json::array({tone.string()}));
    ASSERT_TRUE(dropped) << dropped.error();
    page.expect(kMain + ".includes('The recording is waiting in History, under “Not sent”.')");
    page.expect(kMain + ".includes('1 recording not sent yet')");
    ASSERT_GE(fake.request_count(), 1u);
    EXPECT_TRUE(stored(desktop, "unsent-key"));

    page.section("History");
    page.expect(headed("Not sent"));
    page.expect(kMain + ".includes('2 s')");
    answering = true;
    const size_t before = fake.request_count();
    page.press("Send");

    // The text lands in the field and the page shows Dictation again.
    page.expect("document.querySelector('[data-section]').dataset.section === 'dictation'"
                " && " +
                kField + ".value === 'sent again'");
    page.expect("!" + kMain + ".includes('not sent yet')");
    ASSERT_EQ(fake.request_count(), before + 1);
    const auto first = fake.request(0), again = fake.request(before);
    for (const auto* r : {&first, &again}) {
        EXPECT_EQ(r->method, "POST");
        EXPECT_EQ(r->target, "/mistral/v1/audio/transcriptions");
        EXPECT_EQ(r->header("Authorization"), "Bearer sk-history");
        ASSERT_FALSE(r->parts.empty()) << r->multipart_error;
        EXPECT_EQ(r->parts[0].name, "file");
        EXPECT_EQ(r->parts[0].content_type, "audio/wav");
    }
    // What was kept is exactly what was recorded.
    EXPECT_EQ(again.parts[0].data, first.parts[0].data);
    EXPECT_EQ(again.fields().at(1), std::make_pair(std::string("model"), std::string("voxtral-mini-latest")));

    page.section("History");
    page.expect(headed("History") + " && !" + headed("Not sent"));
    EXPECT_EQ(page.call("unsent_list"), json({{"ok", true}, {"value", json::array()}}));
}

TEST(HistoryWindow, AHistoryWhoseKeyIsGoneIsClearedIntoAWorkingOne) {
    Desktop desktop;
    ASSERT_TRUE(start_keyring(desktop)) << "gnome-keyring did not come up";
    write_settings(desktop, {{"uiLanguage", "en"}});
    {
        Page page(desktop, {"--automation"});
        ASSERT_TRUE(page.started());
        page.dictate_and_clear("Kept from the first start");
        page.section("History");
        page.expect(listed("Kept from the first start"));
        page.close();
    }
    ASSERT_TRUE(stored(desktop, "history-key"));
    ASSERT_EQ(run_on(desktop, "secret-tool clear " + secret_attributes("history-key")).first, 0);
    ASSERT_FALSE(stored(desktop, "history-key"));

    Page page(desktop, {"--automation"});
    ASSERT_TRUE(page.started());
    page.section("History");
    page.expect("document.querySelector('main [role=alert]')?.textContent === " + text_of(kKeyHidden));
    page.press("Clear history");
    page.press("Delete all entries");
    page.expect(kNoAlert + " && " + kMain + ".includes(" + text_of(kEmpty) + ")");
    EXPECT_EQ(page.call("history_list"), json({{"ok", true}, {"value", json::array()}}));

    // The new history keeps texts again, under a new key.
    page.section("Dictation");
    page.dictate_and_clear("Kept after clearing");
    page.section("History");
    page.expect(kNoAlert + " && " + listed("Kept after clearing"));
    EXPECT_TRUE(stored(desktop, "history-key"));
}

}  // namespace
}  // namespace kelmor::desktop::testing
