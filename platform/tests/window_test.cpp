#include "support/desktop.h"
#include "support/webdriver.h"

#include <gtest/gtest.h>

namespace kelmor::platform::testing {
namespace {

TEST(Window, Smoke) {
    Desktop desktop;
    WebDriver wd(desktop);
    auto s = wd.start_session(PLATFORM_TEST_APP, {"--automation", "--show"});
    ASSERT_TRUE(s) << s.error() << wd.driver().transcript();
    auto ready = wd.find("#ready");
    ASSERT_TRUE(ready) << ready.error();
    auto title = wd.title();
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Platform test page");
}

}  // namespace
}  // namespace kelmor::platform::testing
