#include "app_config.h"

#include "platform/assets.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

TEST(ApplicationConfig, PolicyIsFiveDirectivesInOrder) {
    EXPECT_EQ(application_config().policy.text(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: asset: http://asset.localhost; connect-src ipc: http://ipc.localhost");
}

TEST(ApplicationConfig, TheWindowAndThePageAreThePlatformsToMake) {
    const ApplicationConfig c = application_config();
    EXPECT_EQ(c.product_name, "Kelmor");
    EXPECT_EQ(c.version, "1.0.1");
    EXPECT_EQ(c.identifier, "app.kelmor.desktop");
    EXPECT_EQ(c.package.description, "Kelmor Desktop: dictation, read-aloud and AI actions with your own keys");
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
    EXPECT_FALSE(p.window.visible);
    EXPECT_FALSE(p.window.decorations);
    EXPECT_TRUE(p.window.shadow);
    EXPECT_TRUE(p.window.resizable);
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

}  // namespace
}  // namespace kelmor::desktop
