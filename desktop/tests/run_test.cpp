/*
 * Checks how the program reads its command line. Each test is a table of argument lists with the
 * wanted answers, and SCOPED_TRACE prints the list so that a failure names its row.
 * started_at_login takes the strings themselves, while unknown_argument and asked_to_print take a
 * count and a pointer array built from them.
 */
#include "run.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

// The last row is 12 characters long, the flag's 11 and a NUL, so a comparison that stops at the
// NUL, as strcmp does, would accept it and fail the row.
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

// Order decides: with "-v" and then "x" the answer is "-v". An empty argument is unknown too, and
// its "" must stay distinct from nullopt, which means that every argument is known.
TEST(UnknownArgument, IsTheFirstOneTheProgramDoesNotKnow) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> want;
    } cases[] = {
        {{"kelmor"}, std::nullopt},
        {{"kelmor", "--autostart"}, std::nullopt},
        {{"kelmor", "--help"}, std::nullopt},
        {{"kelmor", "-h"}, std::nullopt},
        {{"kelmor", "--version"}, std::nullopt},
        {{"kelmor", "--bogus"}, "--bogus"},
        {{"kelmor", "--autostart", "-v", "x"}, "-v"},
        {{"kelmor", "--Autostart"}, "--Autostart"},
        {{"kelmor", "--autostart="}, "--autostart="},
        {{"kelmor", ""}, ""},
        {{"--bogus"}, std::nullopt},  // the program path is no argument
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<char*> argv;
        // The pointers borrow from c.args, which outlives the call. The strings are const, so the
        // function under test must not write through them. Unlike main's argv, the array has no
        // closing null pointer, so reading must stop at the count.
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        const auto got = unknown_argument(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
    }
}

// Of the two requests the earlier one wins: "--help" before "--version" gives usage, and
// "--version" before "-h" gives version.
TEST(AskedToPrint, IsTheFirstOfVersionAndHelpBesideAnyOtherArgument) {
    const struct {
        std::vector<std::string> args;
        std::optional<Printed> want;
    } cases[] = {
        {{"kelmor"}, std::nullopt},
        {{"kelmor", "--autostart"}, std::nullopt},
        {{"kelmor", "--version"}, Printed::version},
        {{"kelmor", "--autostart", "--version"}, Printed::version},
        {{"kelmor", "--version", "--autostart"}, Printed::version},
        {{"kelmor", "-h"}, Printed::usage},
        {{"kelmor", "--autostart", "--help"}, Printed::usage},
        {{"kelmor", "--help", "--version"}, Printed::usage},
        {{"kelmor", "--version", "-h"}, Printed::version},
        {{"kelmor", "--Version"}, std::nullopt},
        {{"--version"}, std::nullopt},  // the program path is no argument
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<char*> argv;
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(asked_to_print(static_cast<int>(argv.size()), argv.data()), c.want);
    }
}

}  // namespace
}  // namespace kelmor::desktop
