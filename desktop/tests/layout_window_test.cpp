// The built page in the program's own window as a user sees it: nothing
// scrolls sideways or is cut at the smallest, the first and a wide window in
// each UI language with a long microphone name, the AI panel opens in a small
// window with its title and first actions in sight, and every control reached
// by the keyboard shows its focus ring.
#include "support/alsa_devices.h"
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/provider_fake.h"
#include "support/webdriver.h"
#include "support/x_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::WebDriver;
using platform::testing::xdotool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
// As long as a real device's description can be.
const std::string kLongMicrophone = "USB Conference Speakerphone with Echo Cancelling, Analog Stereo";

// Every fault of the shown page's layout, each as one line: content outside
// the window or cut by its box, an icon drawn smaller than its size, a
// placeholder longer than its field, a title-bar button taller than its row.
const char* const kLayoutFaults = R"JS(
const faults = [];
const width = document.documentElement.clientWidth;
const name = (e) => `${e.tagName.toLowerCase()}${e.getAttribute("aria-label") ? `[${e.getAttribute("aria-label")}]` : ""} "${(e.textContent ?? "").trim().slice(0, 30)}"`;
const hidden = (e) => {
  for (let a = e; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.display === "none" || s.visibility === "hidden" || a.classList.contains("sr-only")) return true;
  }
  return false;
};
for (const e of [document.documentElement, document.body])
  if (e.scrollWidth > e.clientWidth) faults.push(`${e.tagName} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
for (const e of document.querySelectorAll("body *")) {
  if (e.closest("select option") || (e.closest("svg") && e.tagName !== "svg") || hidden(e)) continue;
  const s = getComputedStyle(e);
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (r.left < -0.5 || r.right > width + 0.5) faults.push(`${name(e)} lies outside the window: ${r.left}..${r.right} of ${width}`);
  // An ellipsis is a cut on purpose; an invisible control cuts nothing seen.
  if (s.overflowX !== "visible" && s.textOverflow !== "ellipsis" && s.opacity !== "0" && e.tagName !== "TEXTAREA" &&
      e.scrollWidth > e.clientWidth)
  {
    const widest = [...e.querySelectorAll("*")].reduce((w, d) => (d.getBoundingClientRect().right > (w?.getBoundingClientRect().right ?? -Infinity) ? d : w), null);
    const children = [...e.children].map((c) => `${c.tagName.toLowerCase()} ${Math.round(c.getBoundingClientRect().left)}..${Math.round(c.getBoundingClientRect().right)}`).join(", ");
    faults.push(`${name(e)} cuts its content: ${e.scrollWidth} > ${e.clientWidth}, widest ${widest ? name(widest) : "none"}; ${children}`);
  }
  if (e.tagName === "svg") {
    const size = parseFloat(e.getAttribute("width"));
    if (Math.abs(r.width - r.height) > 0.5 || r.width < size - 0.5)
      faults.push(`icon in ${name(e.parentElement)} drawn ${r.width}x${r.height}, not ${size}`);
  }
  if (e.tagName === "INPUT" && e.placeholder) {
    const context = document.createElement("canvas").getContext("2d");
    context.font = s.font;
    const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const needed = context.measureText(e.placeholder).width;
    if (needed > room) faults.push(`placeholder of ${name(e)} cut: ${needed} > ${room}`);
  }
}
for (const b of document.querySelectorAll("header button")) {
  if (b.getBoundingClientRect().height > 28.5) faults.push(`${name(b)} is ${b.getBoundingClientRect().height} px high`);
  for (const span of b.querySelectorAll("span"))
    if (!hidden(span) && span.getClientRects().length > 1) faults.push(`${name(b)} wraps onto ${span.getClientRects().length} lines`);
}
return faults;
)JS";

// What is wrong with the focused element's ring, or "" when one shows: a
// 2 px outline in a colour other than what lies behind it, drawn on the
// element or on the host that draws the ring of a control shown invisibly.
const char* const kRingFault = R"JS(
const e = document.activeElement;
if (!e || e === document.body) return "nothing has the focus";
const host = e.closest("[data-focus-host]") ?? e;
const s = getComputedStyle(host);
const label = `${e.tagName.toLowerCase()} "${e.getAttribute("aria-label") ?? (e.textContent ?? "").trim().slice(0, 30)}"`;
if (s.outlineStyle === "none" || parseFloat(s.outlineWidth) < 2) return `${label} shows no ring (${s.outlineStyle} ${s.outlineWidth})`;
const clear = (c) => c === "transparent" || /rgba\(.*, 0\)$/.test(c);
if (clear(s.outlineColor)) return `${label} has a clear ring`;
let behind = "rgb(255, 255, 255)";
for (let a = host.parentElement; a; a = a.parentElement) {
  const b = getComputedStyle(a).backgroundColor;
  if (!clear(b)) { behind = b; break; }
}
if (behind === s.outlineColor) return `${label} has a ring in the colour behind it (${behind})`;
return "";
)JS";

class LayoutWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test devices, and one more over the FIFO microphone that is
        // listed under a long name and chosen in the settings.
        std::ofstream(devices_.copy_to(desktop_.home() / "config"), std::ios::app)
            << "\npcm.longmic {\n  type plug\n  slave.pcm \"fifomic\"\n  hint { show on description \""
            << kLongMicrophone << "\" }\n}\n";
    }

    void open(const std::string& language) {
        write_settings(desktop_, {{"uiLanguage", language}, {"dictation", {{"inputDevice", "longmic"}}}});
        if (!driver_) driver_ = std::make_unique<WebDriver>(desktop_);
        auto session = driver_->start_session(kHost, {"--automation", "--provider-root", fake_.root()}, 60s);
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(until("document.querySelector('textarea')").is_object()) << driver_->driver().transcript();
        ASSERT_EQ(until("document.querySelector(\"[data-testid='microphone-pill']\")?.textContent === arguments[0]",
                        json::array({kLongMicrophone})),
                  true);
    }

    json until(const std::string& expression, const json& args = json::array()) {
        return page_until(*driver_, expression, args);
    }

    // Clicks the element the expression finds, then waits until the view
    // has settled (no fading element left).
    void click(const std::string& expression) {
        const json found = until(expression);
        ASSERT_TRUE(found.is_object()) << expression;
        auto clicked = driver_->click(found.begin().value().get<std::string>());
        ASSERT_TRUE(clicked) << expression << ": " << clicked.error();
        settle();
    }
    // A section from the title bar, once its view has faded in in place of
    // the one before.
    void show_section(int index) {
        auto button = driver_->execute(
            "const nav = [...document.querySelectorAll('header nav button')];"
            "const shown = nav.findIndex(b => b.getAttribute('aria-current') === 'page');"
            "window.kelmorViewBefore = shown === arguments[0] ? null : document.querySelector('main').firstElementChild;"
            "return nav[arguments[0]];",
            json::array({index}));
        ASSERT_TRUE(button && button->is_object()) << index;
        auto clicked = driver_->click(button->begin().value().get<std::string>());
        ASSERT_TRUE(clicked) << clicked.error();
        ASSERT_EQ(until("(() => { const main = document.querySelector('main');"
                        "return main.children.length === 1 && main.firstElementChild !== window.kelmorViewBefore &&"
                        "getComputedStyle(main.firstElementChild).opacity === '1'; })()"),
                  true);
        settle();
    }
    // Two frames on: what was laid out has been painted and observed.
    void settle() { until("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"); }

    void expect_no_faults(const std::string& where) {
        auto faults = driver_->execute(kLayoutFaults);
        ASSERT_TRUE(faults) << faults.error();
        EXPECT_EQ(*faults, json::array()) << where;
    }

    std::string ring_fault() {
        auto fault = driver_->execute(kRingFault);
        return fault ? fault->get<std::string>() : fault.error();
    }

    bool key(const std::string& name) {
        return xdotool(desktop_, {"search", "--sync", "--onlyvisible", "--name", "^Kelmor$", "windowfocus", "--sync",
                                  "%1", "key", name});
    }

    Desktop desktop_;
    kelmor::testing::AlsaTestDevices devices_;
    kelmor::testing::ProviderFake fake_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(LayoutWindowTest, NothingScrollsSidewaysOrIsCutAtAnyWidthInAnyLanguage) {
    const char* const panes = "document.querySelectorAll('main nav button')";
    for (const std::string language : {"es", "en", "de"}) {
        SCOPED_TRACE(language);
        ASSERT_NO_FATAL_FAILURE(open(language));
        for (const int width : {320, 420, 900}) {
            SCOPED_TRACE(width);
            ASSERT_TRUE(driver_->set_window_size(width, 640));
            ASSERT_EQ(until("document.documentElement.clientWidth === arguments[0]", json::array({width})), true)
                << "the window did not take the width";
            settle();
            for (int section = 0; section < 4; ++section) {
                ASSERT_NO_FATAL_FAILURE(show_section(section));
                const int count = section == 3 ? until(std::string(panes) + ".length").get<int>() : 1;
                for (int pane = 0; pane < count; ++pane) {
                    if (section == 3) {
                        ASSERT_NO_FATAL_FAILURE(click(std::string(panes) + "[" + std::to_string(pane) + "]"));
                    }
                    expect_no_faults("section " + std::to_string(section) + ", pane " + std::to_string(pane));
                }
            }
            // The AI panel under the field, with its actions and its own
            // instruction.
            ASSERT_NO_FATAL_FAILURE(show_section(0));
            ASSERT_NO_FATAL_FAILURE(click("document.querySelector('main button[aria-expanded]')"));
            expect_no_faults("AI panel");
            ASSERT_NO_FATAL_FAILURE(click("document.querySelector('main button[aria-expanded]')"));
        }
        // The next language starts a new instance, not a second one that
        // hands over to this one.
        ASSERT_TRUE(driver_->end_session());
        ASSERT_TRUE(platform::testing::eventually([&] { return !owned_on_bus(desktop_, "app.kelmor.desktop"); }, 60s));
    }
}

// What of the opened AI panel is out of sight: its title, its first action,
// each within the panel's box, the view's and the window's, and the focus,
// which must be inside it; "" when all is there.
const char* const kAiPanelHidden = R"JS(
const heading = document.querySelector("main section[aria-label] h2");
if (!heading) return "no panel";
const panel = heading.closest("section");
const view = panel.parentElement;
const seen = (e) => {
  const r = e.getBoundingClientRect();
  return [panel, view, document.documentElement].every((box) => {
    const b = box.getBoundingClientRect();
    return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
  });
};
const hidden = [["title", heading], ["first action", panel.querySelector(".flex-wrap button")]]
  .filter(([, e]) => !e || !seen(e)).map(([what]) => what);
if (!panel.contains(document.activeElement)) hidden.push("the focus");
return hidden.length === 0 ? "" :
  `${hidden.join(", ")} out of sight: the panel ${panel.clientHeight} px high, scrolled ${panel.scrollTop} of ` +
  `${panel.scrollHeight - panel.clientHeight}; the view scrolled ${view.scrollTop} of ${view.scrollHeight - view.clientHeight}`;
)JS";

// At 420x520 the panel does not fit beside the field: it opens at its top,
// its title and first actions in sight, the focus on it, opened by the
// pointer or the keyboard; also with a notice above the view, which takes
// a third of the height (the text of the last run kept but not opened: no
// keyring runs here), and in each language.
TEST_F(LayoutWindowTest, TheAiPanelOpensAtItsTopInASmallWindow) {
    const char* const ai_button = "document.querySelector('main button[aria-expanded]')";
    const auto check_panel = [&](bool by_keyboard) {
        SCOPED_TRACE(by_keyboard ? "opened by the keyboard" : "opened by the pointer");
        if (by_keyboard) {
            ASSERT_TRUE(driver_->execute("arguments[0].focus(); return true;", json::array({until(ai_button)})));
            ASSERT_TRUE(key("Return"));
        } else {
            ASSERT_NO_FATAL_FAILURE(click(ai_button));
        }
        ASSERT_EQ(until("document.querySelector('main section[aria-label] h2') ? true : null"), true);
        settle();
        auto hidden = driver_->execute(kAiPanelHidden);
        ASSERT_TRUE(hidden) << hidden.error();
        EXPECT_EQ(*hidden, "");
        ASSERT_NO_FATAL_FAILURE(click(ai_button));
    };
    const auto small = [&] {
        ASSERT_TRUE(driver_->set_window_size(420, 520));
        ASSERT_EQ(until("document.documentElement.clientHeight === 520 && document.documentElement.clientWidth === 420 "
                        "? true : null"),
                  true);
        settle();
    };
    const auto end = [&] {
        ASSERT_TRUE(driver_->end_session());
        ASSERT_TRUE(platform::testing::eventually([&] { return !owned_on_bus(desktop_, "app.kelmor.desktop"); }, 60s));
    };

    ASSERT_NO_FATAL_FAILURE(open("es"));
    ASSERT_NO_FATAL_FAILURE(small());
    ASSERT_NO_FATAL_FAILURE(check_panel(false));
    ASSERT_NO_FATAL_FAILURE(check_panel(true));
    auto field = driver_->find("textarea");
    ASSERT_TRUE(field) << field.error();
    ASSERT_TRUE(driver_->send_keys(*field, "Un texto que queda para la próxima vez."));
    const fs::path draft = desktop_.home() / "data" / "app.kelmor.desktop" / "draft.kld";
    ASSERT_TRUE(platform::testing::eventually([&] { return fs::exists(draft); }, 60s));
    ASSERT_NO_FATAL_FAILURE(end());

    for (const std::string language : {"es", "en", "de"}) {
        SCOPED_TRACE(language + ", under the notice");
        ASSERT_NO_FATAL_FAILURE(open(language));
        ASSERT_NO_FATAL_FAILURE(small());
        ASSERT_EQ(until("[...document.querySelectorAll('[role=alert]')].some(a => !a.closest('main')) ? true : null"),
                  true);
        ASSERT_NO_FATAL_FAILURE(check_panel(false));
        ASSERT_NO_FATAL_FAILURE(check_panel(true));
        ASSERT_NO_FATAL_FAILURE(end());
    }
}

TEST_F(LayoutWindowTest, EveryControlReachedByTheKeyboardShowsItsRing) {
    ASSERT_NO_FATAL_FAILURE(open("en"));
    // The Dictation view from the title bar on, through its controls.
    for (int press = 0; press < 14; ++press) {
        SCOPED_TRACE("Dictation, Tab " + std::to_string(press + 1));
        ASSERT_TRUE(key("Tab"));
        EXPECT_EQ(ring_fault(), "");
    }

    // Settings, General: the Appearance choice moved by the arrow keys.
    ASSERT_NO_FATAL_FAILURE(show_section(3));
    ASSERT_NO_FATAL_FAILURE(click("document.querySelector('main nav button')"));
    ASSERT_EQ(until("document.querySelectorAll('input[type=radio]').length > 0"), true);
    bool reached = false;
    for (int press = 0; press < 30 && !reached; ++press) {
        SCOPED_TRACE("Settings, Tab " + std::to_string(press + 1));
        ASSERT_TRUE(key("Tab"));
        EXPECT_EQ(ring_fault(), "");
        reached = until("[document.activeElement?.type ?? 'none']").at(0) == "radio";
    }
    ASSERT_TRUE(reached) << "Tab never reached the Appearance choice";
    for (const char* arrow : {"Right", "Right", "Left"}) {
        SCOPED_TRACE(arrow);
        ASSERT_TRUE(key(arrow));
        settle();
        EXPECT_EQ(ring_fault(), "");
    }

    // The consent dialog, which takes the focus itself when a recording
    // made from the keyboard is to be sent, and moves it on Tab. Only a
    // recording that could be sent asks: the service's key is there.
    fake_.reply(kelmor::testing::FakeReply::json(R"({"object":"list","data":[]})"));
    ASSERT_EQ(page_call(*driver_, "key_save", {{"group", "mistral"}, {"key", "sk-layout"}}),
              json({{"ok", true}, {"value", {{"status", "valid"}}}}));
    kelmor::testing::FifoFeeder feeder(devices_.mic_fd(), {}, 1, 48000);
    ASSERT_NO_FATAL_FAILURE(show_section(0));
    const json record = until("document.querySelector(\"button[aria-label='Record']\")");
    ASSERT_TRUE(record.is_object());
    ASSERT_TRUE(driver_->execute("arguments[0].focus(); return true;", json::array({record})));
    ASSERT_TRUE(key("Return"));
    ASSERT_EQ(until("!!document.querySelector(\"button[aria-label='Stop']\")"), true);
    ASSERT_EQ(until("document.querySelector(\"button[aria-label='Stop']\") === document.activeElement"), true);
    // Long enough to be sent rather than dropped as too short.
    ASSERT_EQ(until("[...document.querySelectorAll('main span')].some(s => /^0:0[1-9]$/.test(s.textContent))"), true);
    ASSERT_TRUE(key("Return"));
    ASSERT_EQ(until("document.activeElement?.closest(\"[role='dialog']\") ? true : null"), true);
    SCOPED_TRACE("consent dialog");
    EXPECT_EQ(ring_fault(), "");
    for (int press = 0; press < 2; ++press) {
        ASSERT_TRUE(key("Tab"));
        EXPECT_EQ(ring_fault(), "");
    }
    ASSERT_TRUE(key("Escape"));
    EXPECT_EQ(until("document.querySelector(\"[role='dialog']\") ? null : true"), true);
    feeder.stop();
}

}  // namespace
}  // namespace kelmor::desktop::testing
