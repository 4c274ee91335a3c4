/*
 * Pins the values that application_config() gives and checks how to_platform carries them into the
 * platform's configuration. Each test builds its own configuration and shares nothing with the
 * others. Literals stand where the value itself matters; where just the hand-over matters, the two
 * configurations are compared with each other. A new version number therefore has to be entered in
 * several checks here, the user agent among them.
 */
#include "app_config.h"

#include "platform/assets.h"
#include "platform/minisign.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

TEST(ApplicationConfig, PolicyIsFiveDirectivesInOrder) {
    EXPECT_EQ(application_config().policy.text(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: asset: http://asset.localhost:0; connect-src ipc: http://ipc.localhost:0");
}

TEST(ApplicationConfig, TheWindowAndThePageAreThePlatformsToMake) {
    const ApplicationConfig c = application_config();
    EXPECT_EQ(c.product_name, "Kelmor");
    EXPECT_EQ(c.version, "1.0.1");
    EXPECT_EQ(c.identifier, "app.kelmor.desktop");
    EXPECT_EQ(c.package.description, "Kelmor Desktop: dictation, read-aloud and AI actions with your own keys");
    // The length of the base64 text, not of the decoded key; the last test decodes it.
    EXPECT_EQ(c.updater.public_key.size(), 152u);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/download/desktop/latest.json"));

    const platform::AppConfig p = to_platform(c);
    EXPECT_EQ(p.id, "app.kelmor.desktop");
    EXPECT_EQ(p.window.label, "main");
    EXPECT_EQ(p.window.title, "Kelmor");
    EXPECT_EQ(std::make_pair(p.window.width, p.window.height), std::make_pair(420, 520));
    EXPECT_EQ(std::make_pair(p.window.min_width, p.window.min_height), std::make_pair(320, 400));
    // Made unmapped, because start_main decides later between shown, hidden and minimized; a
    // window visible from the start would appear before that decision.
    EXPECT_FALSE(p.window.visible);
    EXPECT_FALSE(p.window.decorations);
    EXPECT_TRUE(p.window.shadow);
    EXPECT_TRUE(p.window.resizable);
    // A starting value: follow_tray_host and minimize_main set it again from whether a tray host
    // shows the icon.
    EXPECT_TRUE(p.window.skip_taskbar);
    ASSERT_TRUE(p.window.icon.has_value());
    EXPECT_EQ(p.window.icon->pixels.size(), 4096u);
    EXPECT_FALSE(p.automation);
    EXPECT_EQ(p.page.policy.content_security_policy, c.policy.text());
    // The page the window opens is in the embedded table.
    ASSERT_NE(p.page.assets, nullptr);
    const auto* page = platform::find_asset(*p.page.assets, p.window.page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->path, "/index.html");
}

TEST(ApplicationConfig, TheUpdaterHasTheBuiltInKeyAndHost) {
    const ApplicationConfig c = application_config();
    const platform::AppConfig p = to_platform(c);
    ASSERT_TRUE(p.updater.has_value());
    EXPECT_EQ(p.updater->endpoints, c.updater.endpoints);
    EXPECT_EQ(p.updater->public_key, c.updater.public_key);
    EXPECT_EQ(p.updater->current_version, "1.0.1");
    EXPECT_EQ(p.updater->target, "linux-x86_64");
    // The name scripts/release gives the release file: kelmor-desktop-<version>-linux-x86_64.
    EXPECT_EQ(p.updater->release_name, "kelmor-desktop");
    EXPECT_EQ(p.updater->user_agent, "Kelmor-Desktop/1.0.1");
    EXPECT_TRUE(p.updater->ca_file.empty());       // the system's store
    EXPECT_TRUE(p.updater->program_file.empty());  // the running program's own file
    // The key is a minisign Ed25519 key the updater can use.
    const auto key = platform::minisign::parse_public_key_base64(c.updater.public_key);
    // The streamed part runs only when the check fails, so error() is not called on a result that
    // holds a key.
    EXPECT_TRUE(key) << key.error().message();
}

}  // namespace
}  // namespace kelmor::desktop
