// The program under GNOME Shell 43 itself, on a private display and bus: a
// login through gnome-session with start at login on (the shell starts in
// its overview), its logout, and the shell nested under Wayland. The shell's
// own view of the window is asked of the window manager (X11) or of the
// shell (Wayland); GNOME's Quit is the exported action its menu activates.
#include "support/alsa_devices.h"
#include "support/desktop.h"
#include "support/gnome.h"
#include "support/page_driver.h"
#include "support/wait.h"
#include "support/webdriver.h"
#include "support/x_keys.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kelmor::desktop::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kelmor::testing::eventually;
using platform::testing::Child;
using platform::testing::Desktop;
using platform::testing::WebDriver;

const std::string kApp = KELMOR_DESKTOP_APP;
const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
const std::string kSource = KELMOR_SOURCE_DIR;
constexpr const char* kAppId = "app.kelmor.desktop";
constexpr const char* kDesktopId = "app.kelmor.desktop.desktop";
// The ending's own bound is 3.5 s; this only tells a hang.
constexpr auto kEndsWithin = 10s;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The menu entry as installed, running the program under test.
Gnome::Setup setup_for(const std::string& program, std::optional<std::string> autostart = std::nullopt) {
    std::string entry = read_all(kSource + "/desktop/packaging/app.kelmor.desktop.desktop");
    std::istringstream lines(entry);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        out += (line.starts_with("Exec=") ? "Exec=" + program : line) + "\n";
    return {out, kDesktopId, std::move(autostart)};
}

class GnomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = gnome_missing()) GTEST_SKIP() << *missing;
    }

    // How the window manager holds the program's window, once it holds one.
    static std::optional<WindowState> window_manager_state(Desktop& desktop) {
        std::optional<WindowState> state;
        eventually(
            [&] {
                for (const auto xid : titled_windows(desktop.display(), "Kelmor"))
                    if ((state = window_state(desktop.display(), xid)) && state->wm_state != 0) return true;
                return false;
            },
            60s, 50ms);
        return state;
    }

    // Minimized as mutter has it: iconic and hidden (it keeps the window
    // mapped, so that the overview shows it live).
    static bool minimized(Desktop& desktop) {
        const auto s = window_manager_state(desktop);
        return s && s->wm_state == 3 && s->hidden;
    }

    static std::string describe(Desktop& desktop) {
        const auto s = window_manager_state(desktop).value_or(WindowState{});
        return "WM_STATE " + std::to_string(s.wm_state) + ", viewable " + std::to_string(s.viewable) + ", hidden " +
               std::to_string(s.hidden);
    }
};

// A login as gnome-session runs it, with the program's start-at-login entry:
// the test host with the built page, its output and process id in files.
class GnomeLoginTest : public GnomeTest {
protected:
    std::string start_login(const std::vector<std::string>& extra = {}) {
        target_ = "127.0.0.1:" + std::to_string(platform::testing::free_port());
        const fs::path script = desktop_.home() / "start-kelmor";
        std::string args;
        for (const auto& a : extra) args += " " + a;
        std::ofstream(script) << "#!/bin/sh\necho $$ >" << pid_file()
                              << "\nexec env WEBKIT_INSPECTOR_SERVER=" << target_ << " " << kHost
                              << " --automation --secrets-folder " << (desktop_.home() / "secrets").string() << args
                              << " --autostart >" << log_file() << " 2>&1\n";
        ::chmod(script.c_str(), 0755);
        gnome_ = std::make_unique<Gnome>(desktop_, Gnome::Mode::login, setup_for(kHost, script.string()));
        EXPECT_TRUE(eventually([&] { return read_all(log_file()).find("ready\n") != std::string::npos; }, 180s, 50ms))
            << read_all(log_file()) << gnome_->transcript();
        return read_all(pid_file());
    }

    pid_t pid() const { return static_cast<pid_t>(std::stol("0" + read_all(pid_file()))); }
    // Not this test's child: gnome-session, or whoever inherits it, reaps it.
    bool running() const { return ::kill(pid(), 0) == 0 && !platform::testing::main_thread_exited(pid()); }
    fs::path pid_file() const { return desktop_.home() / "kelmor.pid"; }
    fs::path log_file() const { return desktop_.home() / "kelmor.log"; }

    std::unique_ptr<WebDriver> page() {
        auto driver = attach(desktop_, target_);
        EXPECT_TRUE(driver) << read_all(log_file());
        return driver;
    }

    bool registered() {
        const auto clients = gnome_->clients();
        return std::any_of(clients.begin(), clients.end(),
                           [&](const Gnome::Client& c) { return c.pid == static_cast<uint32_t>(pid()); });
    }

    std::vector<Gnome::Inhibitor> own_inhibitors() {
        auto all = gnome_->inhibitors();
        std::erase_if(all, [](const Gnome::Inhibitor& i) { return !i.app_id.starts_with(kAppId); });
        return all;
    }

    // The program has ended its own work (it is no longer there to signal).
    bool ended(std::chrono::milliseconds timeout = kEndsWithin) {
        return eventually([&] { return !running(); }, timeout, 20ms);
    }

    Desktop desktop_;
    std::unique_ptr<Gnome> gnome_;
    std::string target_;
};

// A login: the window started at login comes out minimized in the overview
// the login starts in; the program is one of the session manager's clients;
// a logout without a recording at stake is not held: the session ends and
// the program with it, by its own ending.
TEST_F(GnomeLoginTest, ALoginLeavesTheWindowMinimizedAndALogoutEndsItWithoutWaiting) {
    start_login();
    ASSERT_TRUE(window_manager_state(desktop_)) << gnome_->transcript();
    EXPECT_EQ(gnome_->overview_active(), true);
    EXPECT_TRUE(eventually([&] { return minimized(desktop_); }, 20s, 50ms)) << describe(desktop_) << "\n"
                                                                            << read_all(log_file());
    EXPECT_TRUE(eventually([&] { return registered(); }, 20s, 50ms));

    ASSERT_TRUE(gnome_->log_out());
    EXPECT_TRUE(own_inhibitors().empty());
    EXPECT_TRUE(gnome_->session_ended(60s)) << gnome_->transcript();
    EXPECT_TRUE(ended()) << read_all(log_file());
    // It ended as its ending ends it, with nothing to say: no broken
    // connection to a display that went.
    EXPECT_EQ(read_all(log_file()), "ready\n");
}

// A logout while a recording is held only in memory waits, with the reason
// in the logout dialog, for as long as the recording is at stake, and goes
// ahead once it is not; GNOME's Quit asks first as the tray's does.
TEST_F(GnomeLoginTest, ALogoutWaitsOnlyWhileARecordingWouldBeLost) {
    start_login({"--commands"});
    ASSERT_TRUE(eventually([&] { return registered(); }, 20s, 50ms)) << gnome_->transcript();
    auto driver = page();
    ASSERT_TRUE(driver);
    const json held = page_call(*driver, "test_hold");
    ASSERT_EQ(held.value("ok", false), true) << held;

    // GNOME's Quit is the tray's: with the recording at stake it asks.
    std::string error;
    ASSERT_TRUE(activate_action(desktop_.bus(), kAppId, "quit", &error)) << error;
    EXPECT_TRUE(eventually([&] { return !viewable_windows(desktop_.display(), "Quit Kelmor?").empty(); }));
    EXPECT_TRUE(running());

    ASSERT_TRUE(gnome_->log_out());
    std::vector<Gnome::Inhibitor> holds;
    ASSERT_TRUE(eventually([&] { return !(holds = own_inhibitors()).empty(); }, 20s, 50ms)) << gnome_->transcript();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds.front().reason, "A recording would be lost");
    EXPECT_TRUE(holds.front().flags & 1u);
    // The logout dialog finds the program by its desktop file.
    EXPECT_EQ(holds.front().app_id, kDesktopId);
    EXPECT_FALSE(gnome_->session_ended(0ms));
    EXPECT_TRUE(running());

    // The recording goes: the hold goes with it, and the logout goes ahead.
    EXPECT_EQ(page_call(*driver, "dictation_discard", {{"id", held["value"]}}).value("ok", false), true);
    EXPECT_TRUE(eventually([&] { return own_inhibitors().empty(); }, 20s, 50ms));
    driver.reset();
    EXPECT_TRUE(gnome_->session_ended(60s)) << gnome_->transcript();
    EXPECT_TRUE(ended()) << read_all(log_file());
}

// A recording under way holds the logout too, and what it leaves in memory
// once stopped goes on holding it until it goes.
TEST_F(GnomeLoginTest, ALogoutWaitsForARecordingUnderWay) {
    kelmor::testing::AlsaTestDevices devices;
    devices.copy_to(desktop_.home() / "config");
    kelmor::testing::FifoFeeder feeder(devices.mic_fd(), std::vector<int16_t>(4800, 0), 1, 48000);
    start_login({"--commands"});
    auto driver = page();
    ASSERT_TRUE(driver);
    const json started = page_call(*driver, "recording_start");
    ASSERT_EQ(started.value("ok", false), true) << started;

    ASSERT_TRUE(gnome_->log_out());
    ASSERT_TRUE(eventually([&] { return own_inhibitors().size() == 1; }, 20s, 50ms)) << gnome_->transcript();
    EXPECT_TRUE(running());
    const json stopped = page_call(*driver, "recording_stop");
    ASSERT_EQ(stopped.value("ok", false), true) << stopped;
    EXPECT_EQ(own_inhibitors().size(), 1u);
    EXPECT_FALSE(gnome_->session_ended(0ms));

    EXPECT_EQ(page_call(*driver, "dictation_discard", {{"id", stopped["value"]["id"]}}).value("ok", false), true);
    driver.reset();
    EXPECT_TRUE(gnome_->session_ended(60s)) << gnome_->transcript();
    EXPECT_TRUE(ended()) << read_all(log_file());
    feeder.stop();
}

// The shell on Xorg with its overview open, as a login leaves it: the window
// of a start at login comes out minimized, stays so when the overview
// closes, and shown again as a window list does it, it is a normal window
// that has the keyboard: Ctrl+Q there ends the program.
TEST_F(GnomeTest, UnderXorgAStartWithTheOverviewOpenLeavesAnIntactMinimizedWindow) {
    Desktop desktop;
    Gnome gnome(desktop, Gnome::Mode::x11, setup_for(kApp));
    ASSERT_TRUE(gnome.wait_overview()) << gnome.transcript();
    Child& app = desktop.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kApp, "--autostart"}, {}, gnome.env());
    ASSERT_TRUE(window_manager_state(desktop)) << app.drain();
    EXPECT_TRUE(eventually([&] { return minimized(desktop); }, 20s, 50ms)) << describe(desktop);

    ASSERT_TRUE(gnome.set_overview(false));
    EXPECT_TRUE(minimized(desktop)) << describe(desktop);
    const auto windows = titled_windows(desktop.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(platform::testing::xdotool(desktop, {"windowactivate", std::to_string(windows.front())}));
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = window_manager_state(desktop);
            return s && s->wm_state == 1 && s->viewable && !s->hidden;
        },
        20s, 50ms))
        << describe(desktop);
    ASSERT_TRUE(platform::testing::xdotool(desktop, {"key", "ctrl+q"}));
    EXPECT_EQ(app.wait_exit(kEndsWithin), 0) << app.drain();
}

// The shell nested under Wayland: the window of a start at login is
// minimized, also once the overview has closed, and GNOME's Quit ends the
// program; a start from the menu has the focus, and Ctrl+Q there ends it.
TEST_F(GnomeTest, UnderWaylandAStartAtLoginIsMinimizedAndEitherQuitEndsTheProgram) {
    Desktop desktop;
    Gnome gnome(desktop, Gnome::Mode::wayland, setup_for(kApp));
    ASSERT_TRUE(gnome.wait_overview()) << gnome.transcript();
    const auto start = [&](std::vector<std::string> args) -> Child& {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kApp};
        argv.insert(argv.end(), args.begin(), args.end());
        return desktop.start(argv, {}, gnome.env());
    };
    const auto window = [&] { return gnome.shell_window(kDesktopId); };

    Child& app = start({"--autostart"});
    // Once it has drawn: a toplevel is hidden until then.
    ASSERT_TRUE(eventually([&] { return window() && window()->width > 0; }, 120s, 50ms)) << app.drain();
    EXPECT_TRUE(window()->hidden);
    ASSERT_TRUE(gnome.set_overview(false));
    EXPECT_TRUE(window()->hidden);
    EXPECT_FALSE(window()->focused);
    std::string error;
    EXPECT_TRUE(activate_action(desktop.bus(), kAppId, "quit", &error)) << error;
    EXPECT_EQ(app.wait_exit(kEndsWithin), 0) << app.drain();

    // Out of the overview, a new window takes the focus.
    Child& shown = start({});
    ASSERT_TRUE(eventually([&] { return window() && !window()->hidden && window()->focused; }, 120s, 50ms))
        << shown.drain();
    // Typed on the nested compositor's window, which hands it to its client.
    ASSERT_TRUE(platform::testing::xdotool(desktop, {"mousemove", "500", "400", "key", "ctrl+q"}));
    EXPECT_EQ(shown.wait_exit(kEndsWithin), 0) << shown.drain();
}

}  // namespace
}  // namespace kelmor::desktop::testing
