// The start-at-login entry as the desktop reads it back, in a folder of its own.
#include "platform/desktop_ops.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelmor::platform {
namespace {

namespace fs = std::filesystem;

// The Exec value as GLib's desktop-entry reader turns it into arguments.
std::vector<std::string> parsed_exec(const fs::path& file) {
    GKeyFile* keys = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            for (int i = 0; i < argc; ++i) {
                std::string arg = argv[i];
                // "%%" is a literal percent sign once the arguments are split.
                for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
                out.push_back(std::move(arg));
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(keys);
    return out;
}

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmor-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(Autostart, TheEntryStartsExactlyTheProgramWithItsArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"/usr/bin/kelmor-desktop", "--autostart"},
        {"/opt/My Apps/kelmor", "--autostart"},
        {"/home/u/it's \"quoted\"/$HOME/a\\b/`x`/100%/kelmor", "--autostart"},
        {"/tmp/tab\there;&|<>*?#()~/kelmor", "--autostart", ""},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv[0]);
        const AutostartEntry entry{dir_, "Kelmor", argv};
        ASSERT_TRUE(enable_autostart(entry));
        EXPECT_EQ(autostart_file(entry), dir_ / "autostart" / "Kelmor.desktop");
        EXPECT_EQ(parsed_exec(autostart_file(entry)), argv);
        EXPECT_EQ(autostart_enabled(entry).value_or(false), true);
    }
    // The desktop takes it for an application it can start (it looks for the program).
    ASSERT_TRUE(enable_autostart({dir_, "Kelmor", {"/bin/true", "--autostart"}}));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((dir_ / "autostart" / "Kelmor.desktop").c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Kelmor");
    EXPECT_STREQ(g_app_info_get_commandline(G_APP_INFO(info)), "/bin/true --autostart");
    g_object_unref(info);
}

TEST_F(Autostart, DisablingRemovesTheEntryAndAMissingOneIsNotEnabled) {
    const AutostartEntry entry{dir_, "Kelmor", {"/usr/bin/kelmor-desktop", "--autostart"}};
    EXPECT_EQ(autostart_enabled(entry).value_or(true), false);
    EXPECT_TRUE(disable_autostart(entry));  // nothing to remove is no failure
    ASSERT_TRUE(enable_autostart(entry));
    ASSERT_TRUE(enable_autostart(entry));  // again: the same one entry
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "autostart"), fs::directory_iterator()), 1);
    ASSERT_TRUE(disable_autostart(entry));
    EXPECT_FALSE(fs::exists(autostart_file(entry)));
    EXPECT_EQ(autostart_enabled(entry).value_or(true), false);

    // A folder that cannot be made fails with a reason and leaves nothing.
    std::ofstream(dir_ / "file") << "x";
    const AutostartEntry blocked{dir_ / "file", "Kelmor", entry.argv};
    const auto failed = enable_autostart(blocked);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("could not create"), std::string::npos);
}

// The XDG folders a program makes are private to the user, whatever the umask.
TEST_F(Autostart, TheFoldersItMakesArePrivate) {
    for (const mode_t mask : {mode_t{022}, mode_t{000}}) {
        SCOPED_TRACE(mask);
        const fs::path config = dir_ / ("config-" + std::to_string(mask));
        const mode_t old = ::umask(mask);
        const auto made = enable_autostart({config, "Kelmor", {"/usr/bin/kelmor-desktop", "--autostart"}});
        ::umask(old);
        ASSERT_TRUE(made);
        for (const fs::path& folder : {config, config / "autostart"}) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
    }
}

}  // namespace
}  // namespace kelmor::platform
