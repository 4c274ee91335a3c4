// One self-update in the program's own window, driven through WebDriver on a
// private display and session bus: the page finds a signed release on a
// loopback HTTPS update host (trusted through the test CA), installs it over
// the program file once the user has been idle for a minute, restarts into
// it, and the new process puts the text typed before the update back; a
// check that fails reaches the page with the code of what failed.
//
// The release is what scripts/release makes of it, signed with a key made
// for the test.
// The program runs as an AppImage would: $APPIMAGE names a user-writable
// launcher script, which the update replaces and the restart runs again. Its
// keys (the draft's data key among them) live in files, so they outlive the
// restart as the keyring's would.
// The minute of idleness is the program's own; the test waits it out rather
// than give the page a way to shorten it.
#include "support/desktop.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/update_fixtures.h"
#include "support/webdriver.h"
#include "support/x_keys.h"  // eventually

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::eventually;
using platform::testing::MinisignKey;
using platform::testing::UpdateServer;
using platform::testing::WebDriver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
const std::string kVersion = KELMOR_DESKTOP_VERSION;
const std::string kNext = "99.0.0";  // newer than any version the program has
const char kManifest[] = "/download/desktop/latest.json";
const char kFolder[] = "/download/desktop";
const char kRelease[] = "/download/desktop/kelmor-desktop-99.0.0-linux-x86_64";

// A launcher of the test host that first says which release it is.
std::string launcher(const std::string& release) {
    return "#!/bin/sh\necho \"release " + release + " starting\"\nexec '" + kHost + "' \"$@\"\n";
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs scripts/release on the program file as that version; its output goes
// to a log beside the files it makes.
bool make_release(const fs::path& program, const std::string& version, const MinisignKey& key, const std::string& url,
                  const fs::path& out) {
    fs::create_directories(out);
    const std::string command = "'" KELMOR_SOURCE_DIR "/scripts/release' --key '" + key.secret_key_file().string() +
                                "' --url '" + url + "' --out '" + out.string() + "' --program '" + program.string() +
                                "' --version '" + version + "' >'" + (out / "log").string() + "' 2>&1 </dev/null";
    return std::system(command.c_str()) == 0;
}

TEST(UpdateWindow, AnUpdateInstallsWhenIdleRestartsAndTheDraftComesBack) {
    Desktop desktop;
    MinisignKey key;
    UpdateServer server;
    const fs::path program = desktop.home() / "Kelmor.AppImage";
    std::ofstream(program) << launcher(kVersion);
    fs::permissions(program, fs::perms::owner_all);

    const fs::path next = desktop.home() / "next";
    std::ofstream(next) << launcher(kNext);
    const fs::path made = desktop.home() / "release";
    ASSERT_TRUE(make_release(next, kNext, key, server.url(kFolder), made)) << read_file(made / "log");
    const std::string release = read_file(made / fs::path(kRelease).filename());
    ASSERT_EQ(release, launcher(kNext));
    const json written = json::parse(read_file(made / "latest.json"));
    EXPECT_EQ(written["version"], kNext);
    EXPECT_EQ(written["platforms"]["linux-x86_64"]["url"], server.url(kRelease));
    server.serve(kManifest, written.dump());
    server.serve(kRelease, release);
    // The release arrives only once the text is typed: until then the page
    // holds no release it could install.
    server.hold(kRelease);

    const std::string target = "127.0.0.1:" + std::to_string(platform::testing::free_port());
    auto& app = desktop.start(
        {program.string(), "--automation", "--update-endpoint", server.url(kManifest), "--update-key",
         key.public_key_base64(), "--update-ca", kelmor::testing::test_ca().ca_file.string(), "--secrets-folder",
         (desktop.home() / "secrets").string()},
        {}, {{"APPIMAGE", program.string()}, {"WEBKIT_INSPECTOR_SERVER", target}});
    ASSERT_TRUE(app.wait_for("ready", 120s)) << app.transcript();

    auto driver = attach(desktop, target);
    ASSERT_TRUE(driver) << app.transcript();
    auto field = driver->find("textarea[aria-label='Dictated text']");
    ASSERT_TRUE(field) << field.error();
    ASSERT_TRUE(driver->click(*field));
    const std::string text = "Entwurf vor dem Update";
    ASSERT_TRUE(driver->send_keys(*field, text));
    const auto field_text = [&] {
        auto value = driver->execute("return document.querySelector(\"textarea[aria-label='Dictated text']\").value;");
        return value ? value->get<std::string>() : std::string();
    };
    ASSERT_TRUE(eventually([&] { return field_text() == text; }, 60s)) << field_text();

    // The page found the release at start and is downloading it.
    ASSERT_TRUE(eventually(
        [&] {
            const auto requested = server.requested();
            return std::find(requested.begin(), requested.end(), kRelease) != requested.end();
        },
        60s));
    server.let_go(kRelease);

    // A minute after the last key the release is installed and the program
    // restarts into it.
    ASSERT_TRUE(app.wait_for("release " + kNext + " starting", 300s)) << app.transcript();
    EXPECT_EQ(read_file(program), release);
    ASSERT_TRUE(app.wait_for("ready", 120s)) << app.transcript();

    // The new process shows the text again. (The first session stays: its
    // program is gone.)
    auto after = attach(desktop, target);
    ASSERT_TRUE(after) << app.transcript();
    const bool restored = eventually(
        [&] {
            auto value = after->execute("const f = document.querySelector(\"textarea[aria-label='Dictated text']\");"
                                        "return f ? f.value : null;");
            return value && value->is_string() && *value == text;
        },
        60s);
    EXPECT_TRUE(restored) << app.transcript();
    // Taken and put back into the editor, it is kept again as their text.
    EXPECT_TRUE(eventually([&] { return fs::exists(desktop.home() / "data" / "app.kelmor.desktop" / "draft.kld"); }));
}

// A failed check reaches the page as a command error whose code says what
// failed: a release that is not there is not a connection that failed.
TEST(UpdateWindow, AFailedCheckReachesThePageWithWhatFailed) {
    Desktop desktop;
    UpdateServer server;
    server.serve(kManifest, "Not Found", 404);
    WebDriver driver(desktop);
    auto session = driver.start_session(kHost,
                                        {"--automation", "--update-endpoint", server.url(kManifest), "--update-ca",
                                         kelmor::testing::test_ca().ca_file.string()},
                                        60s);
    ASSERT_TRUE(session) << session.error();
    const auto failure = [&](const std::string& code, const std::string& detail) {
        return json(
            {{"ok", false}, {"error", {{"code", code}, {"detail", detail}, {"kind", "app"}, {"message", detail}}}});
    };
    EXPECT_EQ(page_call(driver, "plugin:updater|check", {{"timeout", 30000}}),
              failure("updateMissing", "the update server answered the update manifest request with HTTP 404"));
    server.serve(kManifest, "Oops", 500);
    EXPECT_EQ(page_call(driver, "plugin:updater|check", {{"timeout", 30000}}),
              failure("updateStatus", "the update server answered the update manifest request with HTTP 500"));
}

}  // namespace
}  // namespace kelmor::desktop::testing
