#include "tray.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

TEST(TrayItems, AreShowThenQuitInOneLanguage) {
    using settings::UiLanguage;
    const struct {
        UiLanguage language;
        const char* show;
        const char* quit;
    } cases[] = {
        {UiLanguage::De, "Anzeigen", "Beenden"},
        {UiLanguage::En, "Show", "Quit"},
        {UiLanguage::Es, "Mostrar", "Salir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show);
        const auto items = tray::items(c.language);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].id, "show");
        EXPECT_EQ(items[0].label, c.show);
        EXPECT_EQ(items[1].id, "quit");
        EXPECT_EQ(items[1].label, c.quit);
    }
}

TEST(TrayItems, RelabellingWithoutATraySucceeds) { EXPECT_TRUE(tray::relabel(settings::UiLanguage::De)); }

}  // namespace
}  // namespace kelmor::desktop
