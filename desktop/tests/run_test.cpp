#include "run.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

TEST(StartedAtLogin, CountsOnlyTheExactArgument) {
    const struct {
        std::vector<std::string> args;
        bool want;
    } cases[] = {
        {{"/usr/bin/kelmor-desktop"}, false},
        {{"/usr/bin/kelmor-desktop", "--autostart"}, true},
        {{"/usr/bin/kelmor-desktop", "x", "--autostart", "y"}, true},
        {{"--autostart"}, true},  // the program path counts as well
        {{"kelmor", "--Autostart"}, false},
        {{"kelmor", "--autostart="}, false},
        {{"kelmor", " --autostart"}, false},
        {{"kelmor", "--autostartx"}, false},
        {{"kelmor", "-autostart"}, false},
        {{"kelmor", std::string("--autostart\0", 12)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(started_at_login(c.args), c.want);
    }
}

}  // namespace
}  // namespace kelmor::desktop
