// The Keys pane of the built page in the program's own window, driven through
// WebDriver and typed into on a private display, with the desktop's own
// gnome-keyring on the private session bus and a loopback provider that
// checks each key-check request.
#include "kelmor/version.h"
#include "store/secrets.h"
#include "store/secrets/keychain.h"
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/provider_fake.h"
#include "support/webdriver.h"
#include "support/x_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::eventually;
using platform::testing::WebDriver;
using platform::testing::xdotool;
using kelmor::testing::FakeReply;
using kelmor::testing::FakeRequest;
using namespace std::chrono_literals;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
const std::string kRow = "[data-key-group='mistral'] ";

class KeysWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring the program finds on its session bus, unlocked.
        ASSERT_TRUE(start_keyring(desktop_)) << "gnome-keyring did not come up";
        // This process reads the same keyring, to see what the program stored.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_.bus().c_str(), 1);

        driver_ = std::make_unique<WebDriver>(desktop_);
        auto session = driver_->start_session(kHost, {"--automation", "--provider-root", fake_.root(), "--keyring"});
        ASSERT_TRUE(session) << session.error();
        auto mounted = driver_->find("header button[aria-label='Settings']");
        ASSERT_TRUE(mounted) << mounted.error() << driver_->driver().transcript();
    }

    void click(const std::string& css) {
        auto element = driver_->find(css);
        ASSERT_TRUE(element) << css << ": " << element.error();
        ASSERT_TRUE(driver_->click(element->get<std::string>())) << css;
    }

    json script(const std::string& body) {
        auto r = driver_->execute(body);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }

    // Waits until the group's status line reads the text; the last one read.
    std::string status_becomes(const std::string& text) {
        std::string shown;
        eventually(
            [&] {
                const json read = script("return document.querySelector(\"" + kRow + "output\")?.textContent;");
                shown = read.is_string() ? read.get<std::string>() : read.dump();
                return shown == text;
            },
            60s);
        return shown;
    }

    // The page's keys_status through the bridge, as the pane asks for it.
    json stored_groups() {
        auto r = driver_->execute_async(
            "window.webkit.messageHandlers.kelmor.postMessage({cmd: 'keys_status', args: {}})"
            ".then(reply => arguments[0](JSON.parse(reply)));");
        EXPECT_TRUE(r) << r.error();
        json out = json::array();
        if (r && r->value("ok", false))
            for (const auto& info : r->at("value"))
                if (info.at("stored").get<bool>()) out.push_back(info.at("group"));
        return out;
    }

    std::optional<std::string> keyring_key() {
        secrets::KeychainStore keychain(kAppId);
        auto key = secrets::api_key(keychain, secrets::KeyGroup::Mistral);
        EXPECT_TRUE(key) << key.error().message();
        if (!key || !*key) return std::nullopt;
        return std::string((**key).text());
    }

    static void expect_check_request(const FakeRequest& r, const std::string& key) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/mistral/v1/models");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
        EXPECT_EQ(r.body, "");
    }

    Desktop desktop_;
    kelmor::testing::ProviderFake fake_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(KeysWindowTest, AKeySavedInTheKeysPaneIsCheckedStoredAndRemoved) {
    fake_.reply(FakeReply::json(R"({"object":"list","data":[{"id":"voxtral-mini-latest"}]})"));
    fake_.reply(FakeReply::json(R"({"message":"Unauthorized"})", 401));

    // Settings through the title bar's gear, then the Keys pane.
    click("header button[aria-label='Settings']");
    click("nav[aria-label='Settings panes'] button[aria-label='Keys']");
    click(kRow + "input[type='password']");
    EXPECT_EQ(status_becomes("Not saved"), "Not saved");

    // Typed on the display's keyboard, with blanks around it.
    ASSERT_TRUE(
        xdotool(desktop_, {"search", "--sync", "--onlyvisible", "--name", "^Kelmor$", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool(desktop_, {"type", "--delay", "20", "  sk-e2e-1  "}));
    ASSERT_TRUE(eventually(
        [&] { return script("return document.querySelector(\"" + kRow + "input\").value;") == "  sk-e2e-1  "; }));
    click(kRow + "button[type='submit']");

    EXPECT_EQ(status_becomes("Works"), "Works");
    ASSERT_EQ(fake_.request_count(), 1u);
    expect_check_request(fake_.request(0), "sk-e2e-1");
    EXPECT_EQ(script("return document.querySelector(\"" + kRow + "input\").value;"), "");
    EXPECT_EQ(stored_groups(), json({"mistral"}));
    EXPECT_EQ(keyring_key(), "sk-e2e-1");

    // Checked again: the key read back from the keyring, now refused.
    click(kRow + "form + div button:nth-child(1)");
    EXPECT_EQ(status_becomes("Rejected"), "Rejected");
    ASSERT_EQ(fake_.request_count(), 2u);
    expect_check_request(fake_.request(1), "sk-e2e-1");

    click(kRow + "form + div button:nth-child(2)");
    EXPECT_EQ(status_becomes("Not saved"), "Not saved");
    EXPECT_EQ(stored_groups(), json::array());
    EXPECT_EQ(keyring_key(), std::nullopt);
    EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(KeysWindowTest, TheDictationPaneOffersTheModelsTheProviderLists) {
    fake_.answer([](const FakeRequest&) {
        return FakeReply::json(R"({"data":[{"id":"voxtral-mini-transcribe-2507"},{"id":"mistral-large-latest"},)"
                               R"({"id":"voxtral-mini-transcribe-2602"}]})");
    });

    // Stored (and checked) through the bridge, as the Keys pane stores a key.
    auto saved = driver_->execute_async(
        "window.webkit.messageHandlers.kelmor.postMessage({cmd: 'key_save', args: {group: 'mistral', key: 'sk-list'}})"
        ".then(reply => arguments[0](JSON.parse(reply)));");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(*saved, json({{"ok", true}, {"value", {{"status", "valid"}}}}));

    click("header button[aria-label='Settings']");
    click("nav[aria-label='Settings panes'] button[aria-label='Dictation']");
    // The stored model (the default, not in the answer) first, then the provider's list.
    const std::string options =
        "const label = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === 'Model');"
        "const select = label && document.getElementById(label.htmlFor);"
        "return select ? [...select.options].map(o => o.value) : null;";
    const json listed = {"voxtral-mini-latest", "voxtral-mini-transcribe-2507", "voxtral-mini-transcribe-2602"};
    json shown;
    EXPECT_TRUE(eventually(
        [&] {
            const auto read = driver_->execute(options);
            shown = read ? *read : json(read.error());
            return shown == listed;
        },
        60s))
        << shown.dump();
    ASSERT_GE(fake_.request_count(), 2u);  // the key check, then the list
    for (const auto& r : fake_.requests()) expect_check_request(r, "sk-list");
}

}  // namespace
}  // namespace kelmor::desktop::testing
