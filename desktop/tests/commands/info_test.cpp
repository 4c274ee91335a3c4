/*
 * Checks the object that info() builds from a version, the stored shortcut, whether it was
 * registered, the path of a recovered settings file and the shortcut's reach. A table pairs each
 * set of inputs with its JSON, and one loop compares the compact dump with it as exact text, so a
 * renamed, added or reordered field fails the test. No state passes between rows.
 */
#include "commands/info.h"

#include <gtest/gtest.h>

namespace kelmor::commands {
namespace {

TEST(AppInfo, ShowsTheShortcutInEffectAndWhereTheSettingsWent) {
    const struct {
        // Without a stored shortcut the label is the default's, Ctrl+D. A stored one is shown in
        // its readable form, so "Ctrl+Alt+KeyK" becomes "Ctrl+Alt+K".
        std::optional<std::string> stored;
        bool registered;
        // An empty value must appear as null, not be left out. The byte 0xff in one path cannot
        // stand in UTF-8, so the JSON carries U+FFFD, the bytes ef bf bd, in its place.
        std::optional<std::filesystem::path> recovered;
        shortcut::Reach reach;
        std::string json;
    } cases[] = {
        {std::nullopt, true, std::nullopt, shortcut::Reach::everywhere,
         R"({"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":true,"settingsRecoveredFrom":null,)"
         R"("loginItems":false,"nativeWindowControls":false,"shortcutReach":"everywhere","trayHost":false})"},
        // A stored shortcut the system refused at start keeps its label.
        {"Ctrl+Alt+KeyK", false, std::filesystem::path("/home/u/.config/app/settings.json.invalid"),
         shortcut::Reach::everywhere,
         R"({"version":"1.0.1","shortcutLabel":"Ctrl+Alt+K","shortcutRegistered":false,)"
         R"("settingsRecoveredFrom":"/home/u/.config/app/settings.json.invalid","loginItems":false,)"
         R"("nativeWindowControls":false,"shortcutReach":"everywhere","trayHost":false})"},
        // One the rules refuse shows the default's label; a path that is not UTF-8 still makes a text.
        {"Ctrl+C", true, std::filesystem::path("/tmp/s\xff.json.invalid"), shortcut::Reach::everywhere,
         R"({"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":true,)"
         "\"settingsRecoveredFrom\":\"/tmp/s\xef\xbf\xbd.json.invalid\",\"loginItems\":false,"
         R"("nativeWindowControls":false,"shortcutReach":"everywhere","trayHost":false})"},
        // Under Wayland: heard in X11 windows only, or nowhere without an X display.
        {std::nullopt, true, std::nullopt, shortcut::Reach::x11_apps,
         R"({"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":true,"settingsRecoveredFrom":null,)"
         R"("loginItems":false,"nativeWindowControls":false,"shortcutReach":"x11Apps","trayHost":false})"},
        {std::nullopt, false, std::nullopt, shortcut::Reach::none,
         R"({"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":false,"settingsRecoveredFrom":null,)"
         R"("loginItems":false,"nativeWindowControls":false,"shortcutReach":"none","trayHost":false})"},
    };
    for (const auto& c : cases) {
        // The expected JSON names the failing row in the test's output.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::dump_compact(info("1.0.1", c.stored, c.registered, c.recovered, c.reach).to_json()), c.json);
    }
}

}  // namespace
}  // namespace kelmor::commands
