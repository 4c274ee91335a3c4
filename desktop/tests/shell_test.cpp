// The real program on a private X display and session bus with its own HOME
// and XDG folders: start-up decisions, second launches, closing, a damaged
// settings file, the tray as a tray host reads it over D-Bus, and the window
// class the menu entry names.
#include "support/desktop.h"
#include "support/tray_bus.h"
#include "support/wait.h"
#include "support/x_keys.h"
#include "support/x_watch.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace kelmor::desktop::testing {
namespace {

using platform::testing::Child;
using platform::testing::Desktop;

const std::string kApp = KELMOR_DESKTOP_APP;
const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
const std::string kSource = KELMOR_SOURCE_DIR;
constexpr const char* kId = "app.kelmor.desktop";
const std::vector<std::string> kEnglish = {"Show", "Quit"};

std::filesystem::path data_dir(const Desktop& d) { return d.home() / "data" / kId; }
std::filesystem::path config_dir(const Desktop& d) { return d.home() / "config" / kId; }

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The line of a desktop entry that starts with the key.
std::string desktop_entry_line(const std::string& file, const std::string& key) {
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key)) return line;
    return "";
}

// The program with its standard error on the pipe the test reads.
std::vector<std::string> with_stderr(const std::string& program, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// fluxbox with a configuration of its own in the desktop's HOME. Finding no
// folder of its own there, it would copy the system's files in and then sync
// every file system (seconds on a busy machine), and its style would start a
// wallpaper setter that, finding none, opens a message window from a session
// of its own, outside the process group the test ends.
Child& start_fluxbox(Desktop& desktop) {
    const auto dir = desktop.home() / ".fluxbox";
    for (const char* name : {"keys", "menu", "apps", "windowmenu"}) write_file(dir / name, "");
    write_file(dir / "overlay", "background: unset\n");
    write_file(dir / "init", "session.configVersion: 13\n"
                             "session.styleOverlay: " +
                                 (dir / "overlay").string() +
                                 "\n"
                                 "session.screen0.toolbar.tools: systemtray\n");
    return desktop.start(with_stderr(KELMOR_FLUXBOX));
}

// Polls until the condition holds, false once the limit has passed. Each
// look opens a display connection, so at a gentle pace.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ShellTest : public ::testing::Test {
protected:
    ShellTest() : bus_(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS")) {}

    Child& start(std::vector<std::string> args = {}, const std::string& program = kApp) {
        return desktop_.start(with_stderr(program, std::move(args)));
    }

    // The tray answers once setup has run to its end: setup and the tray's
    // export share the main thread.
    void wait_set_up(Child& app) {
        ASSERT_TRUE(bus_.wait_items(kId)) << app.drain();
        // One more round trip, so that whatever setup asked of the display
        // has been sent before the test looks.
        ASSERT_TRUE(bus_.items(kId));
    }

    // The test host, started at login, reading lines from a FIFO (tell_host).
    Child& start_controlled_host() {
        control_ = desktop_.home() / "control";
        EXPECT_EQ(::mkfifo(control_.c_str(), 0600), 0);
        return start({"--autostart", "--control", control_.string()}, kHost);
    }

    // A line to the test host ("relabel"); false when it does not read.
    bool tell_host(const std::string& command) {
        // Non-blocking: with no reader the open fails at once instead of waiting.
        const int fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const std::string line = command + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return written;
    }

    std::vector<unsigned long> shown() { return viewable_windows(desktop_.display(), "Kelmor"); }

    bool wait_shown(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (shown().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    Desktop desktop_;
    TrayBus bus_;
    std::filesystem::path control_;
};

TEST_F(ShellTest, TheRestartMarkAndAutostartDecideWhetherTheWindowShows) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const auto mark = [](const char* state, uint64_t at, const char* version) {
        return std::string(state) + " " + std::to_string(at) + " " + version;
    };
    const struct {
        const char* name;
        std::optional<std::string> mark;
        std::vector<std::string> args;
        bool want_shown;
    } cases[] = {
        {"fresh shown mark, autostart", mark("shown", now, "1.0.1"), {"--autostart"}, true},
        {"fresh shown mark", mark("shown", now, "1.0.1"), {}, true},
        {"fresh hidden mark", mark("hidden", now, "1.0.1"), {}, false},
        {"fresh hidden mark, autostart", mark("hidden", now, "1.0.1"), {"--autostart"}, false},
        {"stale mark, autostart", mark("shown", now - 601, "1.0.1"), {"--autostart"}, false},
        {"stale mark", mark("hidden", now - 601, "1.0.1"), {}, true},
        {"other version, autostart", mark("shown", now, "1.0.0"), {"--autostart"}, false},
        {"other version", mark("hidden", now, "1.0.2"), {}, true},
        {"no mark, autostart", std::nullopt, {"--autostart"}, false},
        {"no mark", std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        // A tray shows the icon: a window not shown is hidden.
        ASSERT_TRUE(bus.serve_watcher());
        const auto mark_file = data_dir(desktop) / "restart-mark";
        if (c.mark) write_file(mark_file, *c.mark);
        Child& app = desktop.start(with_stderr(kApp, c.args));
        ASSERT_TRUE(bus.wait_items(kId)) << app.drain();
        ASSERT_TRUE(bus.items(kId));
        if (c.want_shown) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (viewable_windows(desktop.display(), "Kelmor").empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(viewable_windows(desktop.display(), "Kelmor").size(), c.want_shown ? 1u : 0u) << app.drain();
        // A mark is used at most once, whatever it said.
        EXPECT_FALSE(std::filesystem::exists(mark_file));
        EXPECT_TRUE(app.running());
    }
}

TEST_F(ShellTest, ASecondLaunchHandsOverAndEnds) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& first = start({"--autostart"});
    wait_set_up(first);
    EXPECT_TRUE(shown().empty());

    Child& quiet = start({"--autostart"});
    EXPECT_EQ(quiet.wait_exit(120s), 0) << quiet.drain();
    ASSERT_TRUE(bus_.items(kId));  // the first instance has handled the hand-over by now
    EXPECT_TRUE(shown().empty());

    Child& second = start();
    EXPECT_EQ(second.wait_exit(120s), 0) << second.drain();
    EXPECT_TRUE(wait_shown()) << first.drain();
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(second.output_to_end(), "");
    // Nor did the first print anything on the way, to its end.
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(first.wait_exit(120s), 0);
    EXPECT_EQ(first.output_to_end(), "");
}

TEST_F(ShellTest, WithATrayTheWindowIsTheConfiguredOneAndClosingOnlyHidesIt) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& app = start();
    wait_set_up(app);
    ASSERT_TRUE(wait_shown()) << app.drain();
    const auto xid = shown().front();
    platform::testing::XWatch watch(desktop_.display(), xid);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(watch.title(), "Kelmor");
    const auto state = watch.atoms("_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
    const auto motif = watch.cardinals("_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0);  // no decorations from the desktop
    const auto icon = watch.cardinals("_NET_WM_ICON");
    ASSERT_EQ(icon.size(), 2u + 32 * 32);
    // The installed menu entry claims the running window by its class.
    EXPECT_EQ("StartupWMClass=" + watch.wm_class().second,
              desktop_entry_line(kSource + "/desktop/packaging/app.kelmor.desktop.desktop", "StartupWMClass="));
    const auto [min_w, min_h] = watch.min_size();
    EXPECT_GE(min_w, 320);
    EXPECT_GE(min_h, 400);

    watch.request_close();
    EXPECT_TRUE(watch.wait_unmapped(10s));
    ASSERT_TRUE(bus_.items(kId));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(shown().empty());

    // The tray's Show brings it back.
    ASSERT_TRUE(bus_.click(kId, "Show"));
    EXPECT_TRUE(wait_shown()) << app.drain();
    // Nothing failed on the way, to its end.
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// Iconifying only takes effect with a window manager, so these cases run
// openbox on their display. A window closed while minimized must not come
// back asking to start minimized: the toolkit keeps that wish from the
// close unless showing the window undoes the minimizing.
TEST_F(ShellTest, ASecondLaunchBringsBackAMinimizedWindow) {
    const struct {
        const char* name;
        bool close_while_minimized;
    } cases[] = {
        {"minimized", false},
        {"minimized, then closed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(bus.serve_watcher());  // a close hides the window
        Child& app = desktop.start(with_stderr(kApp));
        ASSERT_TRUE(bus.wait_items(kId)) << app.drain();
        ASSERT_TRUE(wait_for([&] { return !viewable_windows(desktop.display(), "Kelmor").empty(); })) << app.drain();
        const auto xid = viewable_windows(desktop.display(), "Kelmor").front();
        const auto state = [&] { return window_state(desktop.display(), xid).value_or(WindowState{}); };
        const auto wait_until = [&](auto done) { return wait_for([&] { return done(state()); }); };
        const auto normal = [](const WindowState& s) { return s.viewable && s.wm_state == 1 && !s.hidden; };
        const auto describe = [&] {
            const auto s = state();
            return "viewable " + std::to_string(s.viewable) + ", WM_STATE " + std::to_string(s.wm_state) + ", hidden " +
                   std::to_string(s.hidden) + ", asks iconic " + std::to_string(s.asks_iconic);
        };

        Child& wm = desktop.start(with_stderr(KELMOR_OPENBOX, {"--sm-disable"}));
        ASSERT_TRUE(wait_until(normal)) << describe() << "\n" << wm.drain();  // managed, and shown

        ASSERT_TRUE(request_iconify(desktop.display(), xid));
        ASSERT_TRUE(wait_until([](const WindowState& s) { return !s.viewable && s.wm_state == 3; })) << describe();
        if (c.close_while_minimized) {
            platform::testing::XWatch watch(desktop.display(), xid);
            ASSERT_TRUE(watch.ok());
            watch.request_close();
            // Withdrawn: the window manager lets go of it.
            ASSERT_TRUE(wait_until([](const WindowState& s) { return !s.viewable && s.wm_state != 3; })) << describe();
        }

        Child& second = desktop.start(with_stderr(kApp));
        EXPECT_EQ(second.wait_exit(120s), 0) << second.drain();
        EXPECT_TRUE(wait_until(normal)) << describe() << "\n" << app.drain();
        EXPECT_FALSE(state().asks_iconic) << describe();
        EXPECT_TRUE(app.running());
        EXPECT_EQ(second.output_to_end(), "");
        ASSERT_TRUE(bus.click(kId, "Quit"));
        EXPECT_EQ(app.wait_exit(120s), 0);
        EXPECT_EQ(app.output_to_end(), "");
    }
}

// With an XEmbed system tray (fluxbox's) and no tray host on the bus, the
// indicator stands in with a tray icon. The tray takes it in and may move it
// about as it lays out its icons; nothing is printed on the way (the stand-in
// once re-created the icon's window while its first size request was still
// unanswered, and GTK complained at the next move).
TEST_F(ShellTest, AnXEmbedTrayTakesTheIconAndStartingPrintsNothing) {
    Child& wm = start_fluxbox(desktop_);
    ASSERT_TRUE(wait_for([&] { return tray_manager_present(desktop_.display()); }))
        << "fluxbox ended with " << wm.wait_exit(1s).value_or(-1) << ":\n"
        << wm.drain();
    Child& app = start();
    wait_set_up(app);
    ASSERT_TRUE(wait_for([&] { return !framed_windows(desktop_.display(), "Kelmor").empty(); })) << app.drain();
    std::vector<unsigned long> icons;
    ASSERT_TRUE(wait_for([&] { return !(icons = embedded_tray_icons(desktop_.display())).empty(); })) << app.drain();
    EXPECT_TRUE(bus_.wait_labels(kId, kEnglish));
    // Done once its ConfigureNotify comes (fluxbox lays the icon out again
    // at once): the program has the event queued before the calls below.
    ASSERT_TRUE(move_resize(desktop_.display(), icons.front(), 1, 1, 22, 22));
    // The pass through the program's main loop that answers the first call
    // finds the event ready and handles it too; the resize's layout, which
    // runs when nothing more urgent waits, has had its turn before the second
    // answer.
    ASSERT_TRUE(bus_.items(kId));
    ASSERT_TRUE(bus_.items(kId));
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// What a window manager says of the window, for failure messages.
std::string describe(const WindowState& s) {
    return "viewable " + std::to_string(s.viewable) + ", WM_STATE " + std::to_string(s.wm_state) + ", hidden " +
           std::to_string(s.hidden) + ", asks iconic " + std::to_string(s.asks_iconic);
}

bool skips_taskbar(const std::string& display, unsigned long window) {
    platform::testing::XWatch watch(display, window);
    const auto state = watch.atoms("_NET_WM_STATE");
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end();
}

// A desktop without any tray (a window manager alone, as openbox, or GNOME
// without its AppIndicator extension): the window is never out of reach. A
// start at login shows it minimized and in the taskbar, closing minimizes
// it; a tray host that comes later takes the icon, and with it the window
// leaves the taskbar and closing hides it; when the host goes, the hidden
// window comes back minimized.
TEST_F(ShellTest, WithoutATrayTheWindowIsMinimizedNeverHiddenAndFollowsATrayThatComesAndGoes) {
    Child& wm = desktop_.start(with_stderr(KELMOR_OPENBOX, {"--sm-disable"}));
    ASSERT_TRUE(wait_for([&] { return window_manager_present(desktop_.display()); })) << wm.drain();
    Child& app = start({"--autostart"});
    wait_set_up(app);
    std::vector<unsigned long> windows;
    ASSERT_TRUE(wait_for([&] { return !(windows = titled_windows(desktop_.display(), "Kelmor")).empty(); }))
        << app.drain();
    ASSERT_EQ(windows.size(), 1u);
    const auto xid = windows.front();
    const auto state = [&] { return window_state(desktop_.display(), xid).value_or(WindowState{}); };
    const auto iconic = [&] {
        const auto s = state();
        return !s.viewable && s.wm_state == 3;
    };
    const auto normal = [&] {
        const auto s = state();
        return s.viewable && s.wm_state == 1 && !s.hidden;
    };
    const auto withdrawn = [&] {
        const auto s = state();
        return !s.viewable && s.wm_state != 3;
    };
    const auto skips = [&] { return skips_taskbar(desktop_.display(), xid); };

    ASSERT_TRUE(wait_for(iconic)) << describe(state()) << "\n" << app.drain();
    EXPECT_FALSE(skips());
    // Brought back by a start from the applications menu.
    Child& again = start();
    EXPECT_EQ(again.wait_exit(120s), 0) << again.drain();
    ASSERT_TRUE(wait_for(normal)) << describe(state());
    EXPECT_FALSE(skips());
    platform::testing::XWatch(desktop_.display(), xid).request_close();
    EXPECT_TRUE(wait_for(iconic)) << describe(state());
    EXPECT_TRUE(app.running());

    // A tray host comes: it takes the icon.
    auto host = std::make_unique<TrayBus>(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(host->serve_watcher());
    ASSERT_TRUE(host->wait_registered()) << app.drain();
    // Minimized, the window stays in the taskbar until it is shown again.
    ASSERT_TRUE(bus_.items(kId));
    EXPECT_FALSE(skips());
    ASSERT_TRUE(bus_.click(kId, "Show"));
    EXPECT_TRUE(wait_for([&] { return normal() && skips(); })) << describe(state()) << ", skips " << skips();
    platform::testing::XWatch(desktop_.display(), xid).request_close();
    EXPECT_TRUE(wait_for(withdrawn)) << describe(state());

    // The host goes: the hidden window comes back, minimized.
    host.reset();
    EXPECT_TRUE(wait_for([&] { return iconic() && !skips(); })) << describe(state()) << ", skips " << skips();
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// A StatusNotifierWatcher that hangs (a stuck panel) holds no start: while it
// holds the tray's first question whether a host is there, the tray answers
// a host's calls (start-up and the tray share the main thread), and an
// answer that comes then still counts: the shown window leaves the taskbar.
TEST_F(ShellTest, AWatcherThatHangsHoldsNoStartAndItsAnswerStillCounts) {
    Child& wm = desktop_.start(with_stderr(KELMOR_OPENBOX, {"--sm-disable"}));
    ASSERT_TRUE(wait_for([&] { return window_manager_present(desktop_.display()); })) << wm.drain();
    ASSERT_TRUE(bus_.serve_watcher(TrayBus::Answers::Held));
    Child& app = start();
    ASSERT_TRUE(bus_.wait_host_question()) << app.drain();
    wait_set_up(app);
    bus_.answer_first_question();
    std::vector<unsigned long> windows;
    ASSERT_TRUE(wait_for([&] {
        windows = framed_windows(desktop_.display(), "Kelmor");
        return !windows.empty();
    })) << app.drain();
    EXPECT_TRUE(wait_for([&] { return skips_taskbar(desktop_.display(), windows.front()); })) << app.drain();
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// A watcher that never answers counts as none once its questions have timed
// out: a start at login shows the window minimized and in the taskbar, and
// closing minimizes it again.
TEST_F(ShellTest, AWatcherThatNeverAnswersCountsAsNoTray) {
    Child& wm = desktop_.start(with_stderr(KELMOR_OPENBOX, {"--sm-disable"}));
    ASSERT_TRUE(wait_for([&] { return window_manager_present(desktop_.display()); })) << wm.drain();
    ASSERT_TRUE(bus_.serve_watcher(TrayBus::Answers::Held));
    Child& app = start({"--autostart"});
    wait_set_up(app);
    std::vector<unsigned long> windows;
    ASSERT_TRUE(wait_for([&] { return !(windows = titled_windows(desktop_.display(), "Kelmor")).empty(); }))
        << app.drain();
    const auto xid = windows.front();
    const auto state = [&] { return window_state(desktop_.display(), xid).value_or(WindowState{}); };
    const auto iconic = [&] {
        const auto s = state();
        return !s.viewable && s.wm_state == 3;
    };
    ASSERT_TRUE(wait_for(iconic)) << describe(state()) << "\n" << app.drain();
    EXPECT_FALSE(skips_taskbar(desktop_.display(), xid));
    Child& again = start();
    EXPECT_EQ(again.wait_exit(120s), 0) << again.drain();
    ASSERT_TRUE(wait_for([&] { return state().viewable && state().wm_state == 1; })) << describe(state());
    platform::testing::XWatch(desktop_.display(), xid).request_close();
    EXPECT_TRUE(wait_for(iconic)) << describe(state());
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// A left click in a StatusNotifier host (Plasma, Xfce's panel) is the item's
// Activate: it must succeed, or the host shows the menu instead, and it
// shows the window. The item says its menu is not for the left click, and
// its introspection data lists Activate (GNOME's AppIndicator extension
// activates on a double click only then, and opens the menu otherwise).
TEST_F(ShellTest, AHostsLeftClickShowsTheWindowAndNoMenu) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& app = start({"--autostart"});
    ASSERT_TRUE(bus_.wait_registered()) << app.drain();
    ASSERT_TRUE(bus_.wait_labels(kId, kEnglish));
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(bus_.flag(kId, "ItemIsMenu"), std::optional<bool>(false));
    const auto methods = bus_.methods(kId);
    EXPECT_NE(std::find(methods.begin(), methods.end(), "Activate"), methods.end());
    ASSERT_TRUE(bus_.activate_item(kId)) << app.drain();
    EXPECT_TRUE(wait_shown()) << app.drain();
    // Again while it is shown: it stays, and nothing is printed.
    ASSERT_TRUE(bus_.activate_item(kId));
    ASSERT_TRUE(bus_.items(kId));
    EXPECT_EQ(shown().size(), 1u);
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// Under an XEmbed system tray (fluxbox's) the icon stands in: the first
// button shows the window and pops up no menu; the third pops up the menu.
TEST_F(ShellTest, UnderAnXEmbedTrayALeftClickShowsTheWindowAndARightClickTheMenu) {
    Child& wm = start_fluxbox(desktop_);
    ASSERT_TRUE(wait_for([&] { return tray_manager_present(desktop_.display()); })) << wm.drain();
    Child& app = start({"--autostart"});
    wait_set_up(app);
    std::vector<unsigned long> icons;
    ASSERT_TRUE(wait_for([&] { return !(icons = embedded_tray_icons(desktop_.display())).empty(); })) << app.drain();
    // The tray shows the icon, so the window started hidden.
    EXPECT_TRUE(framed_windows(desktop_.display(), "Kelmor").empty());
    const auto click = [&](const char* button) {
        return platform::testing::xdotool(
            desktop_, {"mousemove", "--window", std::to_string(icons.front()), "4", "4", "click", button});
    };
    ASSERT_TRUE(click("1"));
    ASSERT_TRUE(wait_for([&] { return !framed_windows(desktop_.display(), "Kelmor").empty(); })) << app.drain();
    // Two rounds through the program's main loop: a menu would be up by then.
    ASSERT_TRUE(bus_.items(kId));
    ASSERT_TRUE(bus_.items(kId));
    EXPECT_TRUE(popup_menus(desktop_.display()).empty());
    ASSERT_TRUE(click("3"));
    EXPECT_TRUE(wait_for([&] { return !popup_menus(desktop_.display()).empty(); })) << app.drain();
    ASSERT_TRUE(platform::testing::xdotool(desktop_, {"key", "Escape"}));
    EXPECT_TRUE(wait_for([&] { return popup_menus(desktop_.display()).empty(); }));
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// The test display has no compositor, so nothing could make a shadow area
// transparent: the page must reach the window's edges, with no frame of
// another colour around it.
TEST_F(ShellTest, WithoutACompositorThePageReachesTheWindowsEdges) {
    Child& app = start();
    wait_set_up(app);
    ASSERT_TRUE(wait_shown()) << app.drain();
    const auto xid = shown().front();
    std::string last;
    // Along the left, right and bottom edges the page shows its background
    // (its content keeps 16 px of padding there).
    const bool flat = kelmor::testing::eventually(
        [&] {
            std::this_thread::sleep_for(20ms);  // a window grab is not cheap
            const auto p = window_pixels(desktop_.display(), xid);
            if (!p || p->width < 40 || p->height < 40) return false;
            const int mid = p->height / 2, w = p->width, h = p->height;
            const struct {
                int edge_x, edge_y, inner_x, inner_y;
            } probes[] = {
                {0, mid, 10, mid}, {w - 1, mid, w - 11, mid}, {w / 4, h - 1, w / 4, h - 8}, {0, h - 1, 10, h - 8}};
            last.clear();
            bool same = true;
            for (const auto& q : probes) {
                char text[64];
                std::snprintf(text, sizeof text, "(%d,%d)=%06x vs %06x; ", q.edge_x, q.edge_y,
                              p->at(q.edge_x, q.edge_y), p->at(q.inner_x, q.inner_y));
                last += text;
                same = same && p->at(q.edge_x, q.edge_y) == p->at(q.inner_x, q.inner_y);
            }
            return same;
        },
        20s);
    EXPECT_TRUE(flat) << last;
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

// A first start in a HOME with none of the XDG folders, under two umasks:
// every folder the program or its web engine makes for it is private, and
// the tray's picture folder that a killed process left goes while a running
// one's stays.
TEST_F(ShellTest, AFirstStartMakesItsFoldersPrivateAndClearsWhatEndedTraysLeft) {
    namespace fs = std::filesystem;
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    for (const char* mask : {"022", "000"}) {
        SCOPED_TRACE(mask);
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        const fs::path home = desktop.home() / "fresh";
        const fs::path temp = desktop.home() / "tmp";
        fs::create_directories(home);
        fs::create_directories(temp);
        // Left by a process that ended, and by this one (start time unknown).
        const auto left = [&](pid_t pid) {
            const fs::path folder = temp / ("kelmor-tray-" + std::to_string(pid) + "-0-aB3xY9");
            write_file(folder / "tray-icon.png", "png");
            return folder;
        };
        const fs::path stale = left(ended);
        const fs::path running = left(::getpid());

        Child& app = desktop.start({"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" 2>&1", kApp}, {},
                                   {{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", ""},
                                    {"XDG_DATA_HOME", ""},
                                    {"XDG_CACHE_HOME", ""},
                                    {"TMPDIR", temp.string()}});
        ASSERT_TRUE(bus.wait_items(kId)) << app.transcript();
        ASSERT_TRUE(bus.items(kId));
        for (const char* folder : {".config", ".config/app.kelmor.desktop", ".local", ".local/share",
                                   ".local/share/app.kelmor.desktop", ".cache", ".cache/app.kelmor.desktop"}) {
            struct stat st {};
            if (::stat((home / folder).c_str(), &st) != 0) {
                ADD_FAILURE() << folder << " was not made";
                continue;
            }
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(running / "tray-icon.png"));
        const std::string own = "kelmor-tray-" + std::to_string(app.pid()) + "-";
        int own_folders = 0;
        for (const auto& entry : fs::directory_iterator(temp))
            if (entry.path().filename().string().starts_with(own)) ++own_folders;
        EXPECT_EQ(own_folders, 1);
        EXPECT_TRUE(app.running()) << app.transcript();
    }
}

TEST_F(ShellTest, ADamagedSettingsFileIsMovedAsideAndTheProgramStarts) {
    const auto file = config_dir(desktop_) / "settings.json";
    write_file(file, "{\"uiLanguage\": \"de\", oops");
    Child& app = start();
    const auto moved = config_dir(desktop_) / "settings.json.invalid";
    EXPECT_EQ(app.next_line().value_or(""),
              "kelmor: the settings file was invalid and was moved to " + moved.string() + "; defaults apply");
    wait_set_up(app);
    EXPECT_TRUE(bus_.wait_labels(kId, kEnglish));
    EXPECT_EQ(read_file(moved), "{\"uiLanguage\": \"de\", oops");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(wait_shown());
}

TEST_F(ShellTest, TheTrayMenuSpeaksTheSettingsLanguageAndQuitEndsTheProgram) {
    const struct {
        const char* settings;
        std::vector<std::string> labels;
    } cases[] = {
        {nullptr, kEnglish},
        {R"({"uiLanguage": null})", kEnglish},
        {R"({"uiLanguage": "de"})", {"Anzeigen", "Beenden"}},
        {R"({"uiLanguage": "es"})", {"Mostrar", "Salir"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no settings file");
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        if (c.settings) write_file(config_dir(desktop) / "settings.json", c.settings);
        // No tray host on this bus: the program starts all the same.
        Child& app = desktop.start(with_stderr(kApp, {"--autostart"}));
        ASSERT_TRUE(bus.wait_items(kId)) << app.drain();
        EXPECT_TRUE(bus.wait_labels(kId, c.labels));
        ASSERT_TRUE(bus.click(kId, c.labels[1]));
        EXPECT_EQ(app.wait_exit(120s), 0) << app.drain();
        EXPECT_EQ(app.output_to_end(), "");
    }
}

TEST_F(ShellTest, QuitEndsTheProgramWhileTheWindowIsShown) {
    Child& app = start();
    wait_set_up(app);
    ASSERT_TRUE(wait_shown()) << app.drain();
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0) << app.drain();
}

TEST_F(ShellTest, ATrayHostSeesTheIndicatorRegister) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& app = start({"--autostart"});
    const auto registered = bus_.wait_registered();
    ASSERT_TRUE(registered) << app.drain();
    EXPECT_FALSE(registered->empty());
    EXPECT_TRUE(bus_.wait_labels(kId, kEnglish));
    // The picture is a PNG in a private folder.
    const std::filesystem::path icon = bus_.property(kId, "IconName").value_or("");
    ASSERT_TRUE(icon.is_absolute()) << icon;
    const auto theme = icon.parent_path();
    EXPECT_EQ(read_file(icon).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(std::filesystem::status(theme).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(app.running());
    // Quit takes the picture's folder along.
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_FALSE(std::filesystem::exists(theme));
}

TEST_F(ShellTest, EndSignalsQuitAsTheTrayDoes) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(bus.serve_watcher());
        Child& app = desktop.start(with_stderr(kApp, {"--autostart"}));
        ASSERT_TRUE(bus.wait_registered()) << app.drain();
        ASSERT_TRUE(bus.wait_labels(kId, kEnglish));
        const std::filesystem::path icon = bus.property(kId, "IconName").value_or("");
        ASSERT_TRUE(icon.is_absolute()) << icon;
        ASSERT_TRUE(std::filesystem::exists(icon.parent_path()));
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_EQ(app.wait_exit(120s), 0) << app.drain();
        EXPECT_FALSE(std::filesystem::exists(icon.parent_path()));
        EXPECT_EQ(app.output_to_end(), "");
    }
}

TEST_F(ShellTest, RelabellingChangesTheLabelsAndKeepsTheHandlers) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& host = start_controlled_host();
    ASSERT_TRUE(host.wait_for("ready")) << host.drain();
    ASSERT_TRUE(bus_.wait_labels(kId, kEnglish));
    // The menu as a tray host shows it before the relabelling.
    const auto before = bus_.items(kId);
    ASSERT_TRUE(before && before->size() == 2);
    ASSERT_TRUE(tell_host("relabel")) << host.drain();
    ASSERT_EQ(host.wait_for("relabel").value_or(""), "relabelled");
    EXPECT_TRUE(bus_.wait_labels(kId, {"Anzeigen", "Beenden"}));
    EXPECT_TRUE(shown().empty());
    ASSERT_TRUE(bus_.click(kId, "Anzeigen"));
    EXPECT_TRUE(wait_shown()) << host.drain();
    // A click on the menu the host showed before still counts: Quit, by its
    // item there, ends the program.
    ASSERT_TRUE(bus_.activate(kId, before->at(1).id));
    EXPECT_EQ(host.wait_exit(120s), 0);
}

// What a tray host may read and call on the item and its menu, each member
// of the published StatusNotifierItem and dbusmenu interfaces: every one is
// declared and answers, the item is named for the application (Plasma shows
// its Title on hover and lists it in its tray settings), and events other
// than a click, the wheel and a middle click do no more than they ask. A
// host that caches the menu hears of a relabelling (libdbusmenu-qt reads
// only what the signals name).
TEST_F(ShellTest, EveryMemberAHostMayCallAnswersAndTheItemIsNamedForTheApplication) {
    ASSERT_TRUE(bus_.serve_watcher());
    Child& host = start_controlled_host();
    ASSERT_TRUE(host.wait_for("ready")) << host.drain();
    ASSERT_TRUE(bus_.wait_labels(kId, kEnglish));
    const std::string item = "/StatusNotifierItem/main";
    const std::string menu = bus_.property(kId, "Menu").value_or("");
    ASSERT_FALSE(menu.empty());

    const auto has_all = [](const std::vector<std::string>& have, const std::vector<std::string>& want) {
        std::string missing;
        for (const auto& w : want)
            if (std::find(have.begin(), have.end(), w) == have.end()) missing += w + " ";
        return missing;
    };
    const std::map<std::string, std::string> item_properties = {
        {"AttentionIconName", "s"},
        {"AttentionIconPixmap", "a(iiay)"},
        {"AttentionMovieName", "s"},
        {"Category", "s"},
        {"IconName", "s"},
        {"IconPixmap", "a(iiay)"},
        {"IconThemePath", "s"},
        {"Id", "s"},
        {"ItemIsMenu", "b"},
        {"Menu", "o"},
        {"OverlayIconName", "s"},
        {"OverlayIconPixmap", "a(iiay)"},
        {"Status", "s"},
        {"Title", "s"},
        {"ToolTip", "(sa(iiay)ss)"},
        {"WindowId", "i"},
    };
    const std::map<std::string, std::string> menu_properties = {
        {"IconThemePath", "as"}, {"Status", "s"}, {"TextDirection", "s"}, {"Version", "u"}};
    const struct {
        std::string path;
        const char* interface;
        std::vector<std::string> methods;
        std::vector<std::string> signals;
        std::map<std::string, std::string> properties;
    } interfaces[] = {
        {item,
         "org.kde.StatusNotifierItem",
         {"ContextMenu", "Activate", "SecondaryActivate", "Scroll", "ProvideXdgActivationToken"},
         {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewMenu", "NewToolTip", "NewStatus"},
         item_properties},
        {menu,
         "com.canonical.dbusmenu",
         {"GetLayout", "GetGroupProperties", "GetProperty", "Event", "EventGroup", "AboutToShow", "AboutToShowGroup"},
         {"ItemsPropertiesUpdated", "LayoutUpdated", "ItemActivationRequested"},
         menu_properties},
    };
    for (const auto& i : interfaces) {
        SCOPED_TRACE(i.interface);
        const auto members = bus_.members(kId, i.path, i.interface);
        EXPECT_EQ(has_all(members.methods, i.methods), "");
        EXPECT_EQ(has_all(members.signals, i.signals), "");
        EXPECT_EQ(members.properties, i.properties);
        EXPECT_EQ(bus_.property_types(kId, i.path, i.interface), i.properties);
    }
    EXPECT_EQ(bus_.property(kId, "Id"), std::optional<std::string>(kId));
    EXPECT_EQ(bus_.property(kId, "Title"), std::optional<std::string>("Kelmor"));
    EXPECT_EQ(bus_.tooltip_title(kId), std::optional<std::string>("Kelmor"));
    EXPECT_EQ(bus_.property(kId, "Status"), std::optional<std::string>("Active"));

    // Asking changes nothing: the wheel, an activation token, the menu's
    // opening, hovering and closing.
    EXPECT_EQ(bus_.call(kId, item, "org.kde.StatusNotifierItem", "Scroll", "(120, 'vertical')"), std::nullopt);
    EXPECT_EQ(bus_.call(kId, item, "org.kde.StatusNotifierItem", "ProvideXdgActivationToken", "('token',)"),
              std::nullopt);
    const auto before = bus_.items(kId);
    ASSERT_TRUE(before && before->size() == 2);
    for (const auto& [id, event] : {std::pair{0, "opened"}, {before->at(1).id, "hovered"}, {0, "closed"}})
        EXPECT_EQ(bus_.menu_event(kId, id, event), std::nullopt) << event;
    EXPECT_EQ(bus_.menu_event(kId, 9999, "hovered"),
              std::optional<std::string>("org.freedesktop.DBus.Error.InvalidArgs"));
    ASSERT_TRUE(bus_.items(kId));
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(host.running());

    // A host that caches the menu is told of new labels, by the ids it knows.
    BusSignals heard(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS"), kId);
    ASSERT_TRUE(tell_host("relabel")) << host.drain();
    ASSERT_EQ(host.wait_for("relabel").value_or(""), "relabelled");
    const auto changed = heard.wait("com.canonical.dbusmenu", "ItemsPropertiesUpdated");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->path, menu);
    for (const auto& [index, label] : {std::pair{0, "Anzeigen"}, {1, "Beenden"}})
        EXPECT_NE(changed->args.find("(" + std::to_string(before->at(index).id) + ", {'label': <'" + label + "'>})"),
                  std::string::npos)
            << changed->args;
    EXPECT_TRUE(heard.wait("com.canonical.dbusmenu", "LayoutUpdated"));

    // A host's ContextMenu pops up the same menu where it asks.
    EXPECT_EQ(bus_.call(kId, item, "org.kde.StatusNotifierItem", "ContextMenu", "(20, 20)"), std::nullopt);
    EXPECT_TRUE(wait_for([&] { return !popup_menus(desktop_.display()).empty(); })) << host.drain();
    ASSERT_TRUE(platform::testing::xdotool(desktop_, {"key", "Escape"}));
    EXPECT_TRUE(wait_for([&] { return popup_menus(desktop_.display()).empty(); }));
    // A middle click shows the window, as a left one does.
    EXPECT_EQ(bus_.call(kId, item, "org.kde.StatusNotifierItem", "SecondaryActivate", "(0, 0)"), std::nullopt);
    EXPECT_TRUE(wait_shown()) << host.drain();
    ASSERT_TRUE(bus_.click(kId, "Beenden"));
    EXPECT_EQ(host.wait_exit(120s), 0);
}

// Beside an XEmbed system tray (fluxbox's), a StatusNotifier host that
// registers only after the tray asked (a Plasma login, whose panel comes
// after the programs started at login) takes the icon over: one icon, not
// two. A watcher that restarts is registered with again, and its host reads
// the named item; the XEmbed icon stays away.
TEST_F(ShellTest, AHostThatRegistersLateOrAWatcherThatRestartsShowsTheOneIcon) {
    Child& wm = start_fluxbox(desktop_);
    ASSERT_TRUE(wait_for([&] { return tray_manager_present(desktop_.display()); })) << wm.drain();
    ASSERT_TRUE(bus_.serve_watcher(TrayBus::Answers::AtOnce, TrayBus::Host::Later));
    Child& app = start({"--autostart"});
    ASSERT_TRUE(bus_.wait_registered()) << app.drain();
    wait_set_up(app);
    // No host yet: the XEmbed icon stands in.
    ASSERT_TRUE(wait_for([&] { return !embedded_tray_icons(desktop_.display()).empty(); })) << app.drain();

    bus_.register_host();
    EXPECT_TRUE(wait_for([&] { return embedded_tray_icons(desktop_.display()).empty(); })) << app.drain();

    ASSERT_TRUE(bus_.restart_watcher());
    ASSERT_TRUE(bus_.wait_registered()) << app.drain();
    EXPECT_EQ(bus_.property(kId, "Title"), std::optional<std::string>("Kelmor"));
    EXPECT_TRUE(wait_for([&] { return embedded_tray_icons(desktop_.display()).empty(); })) << app.drain();
    // The tray shows the icon all along: the window never came out.
    EXPECT_TRUE(framed_windows(desktop_.display(), "Kelmor").empty());
    ASSERT_TRUE(bus_.click(kId, "Quit"));
    EXPECT_EQ(app.wait_exit(120s), 0);
    EXPECT_EQ(app.output_to_end(), "");
}

TEST_F(ShellTest, ATrayThatCannotBeBuiltFailsSetup) {
    Child& host = start({"--tray-taken"}, kHost);
    const auto line = host.wait_for("Failed to setup app: ");
    ASSERT_TRUE(line) << host.drain();
    EXPECT_TRUE(line->starts_with("Failed to setup app: error encountered during setup hook: "
                                  "the tray could not be put on the session bus: "))
        << *line;
    EXPECT_EQ(host.wait_exit(120s), 1);
    EXPECT_TRUE(shown().empty());
}

TEST(NoDisplay, OneLineSaysAGraphicalSessionIsNeeded) {
    // The desktop's environment without its display: a session bus, HOME and
    // XDG folders, but nothing to show a window on.
    Desktop desktop;
    auto env = desktop.env();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    Child app(with_stderr(kApp), env, desktop.home());
    EXPECT_EQ(app.wait_exit(120s), 1);
    EXPECT_EQ(app.output_to_end(),
              "kelmor: the app could not start: a graphical session is needed, and neither DISPLAY nor "
              "WAYLAND_DISPLAY is set\n");
    EXPECT_FALSE(std::filesystem::exists(desktop.home() / "config" / kId));
}

// As command-line programs do: an argument the program does not know (a
// mistyped option, a letter case of its own, an operand) gets the usage on
// standard error and status 2, and nothing starts.
TEST(Arguments, AnUnknownOneGetsTheUsageOnStandardErrorAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char* unknown;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-v"}, "-v"},
        {{"--Autostart"}, "--Autostart"},
        {{"--autostart", "notes.txt"}, "notes.txt"},
        {{"--help", "--verbose"}, "--verbose"},
    };
    for (const auto& [args, unknown] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Desktop desktop;
        TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
        // Standard error alone on the pipe, then standard output alone.
        std::vector<std::string> err = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", kApp};
        std::vector<std::string> out = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", kApp};
        err.insert(err.end(), args.begin(), args.end());
        out.insert(out.end(), args.begin(), args.end());
        Child& on_err = desktop.start(err);
        EXPECT_EQ(on_err.wait_exit(120s), 2);
        const std::string text = on_err.output_to_end().value_or("(its output did not end)");
        EXPECT_TRUE(text.starts_with(std::string("kelmor: unknown argument: ") + unknown +
                                     "\nUsage: kelmor-desktop [--autostart]\n"))
            << text;
        Child& on_out = desktop.start(out);
        EXPECT_EQ(on_out.wait_exit(120s), 2);
        EXPECT_EQ(on_out.output_to_end(), "");
        // Nothing was started: no settings folder, no instance on the bus.
        EXPECT_FALSE(std::filesystem::exists(desktop.home() / "config" / kId));
        EXPECT_FALSE(bus.items(kId));
    }
}

TEST(Help, TheUsageIsPrintedWithOrWithoutADisplay) {
    for (const bool display : {true, false}) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(flag) + (display ? " with a display" : " without a display"));
            Desktop desktop;
            auto env = desktop.env();
            if (!display) {
                env.erase("DISPLAY");
                env.erase("WAYLAND_DISPLAY");
            }
            Child app(with_stderr(kApp, {flag}), env, desktop.home());
            EXPECT_EQ(app.wait_exit(120s), 0);
            // The usage alone: every argument the program knows, no start-up complaint.
            const std::string out = app.output_to_end().value_or("(its output did not end)");
            EXPECT_TRUE(out.starts_with("Usage: kelmor-desktop [--autostart]\n")) << out;
            for (const char* known : {"\n  --autostart  ", "\n  --version  ", "\n  --help  "})
                EXPECT_NE(out.find(known), std::string::npos) << known << " in " << out;
            EXPECT_EQ(out.find("kelmor:"), std::string::npos) << out;
            // Nothing was started: no settings folder, no instance on the bus.
            EXPECT_FALSE(std::filesystem::exists(desktop.home() / "config" / kId));
        }
    }
}

// The version beside another argument the program knows is printed, and
// nothing starts; answered without a display, as the build's check asks.
TEST(Version, IsPrintedBesideAnotherKnownArgument) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--autostart", "--version"}, {"--version", "--autostart"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Desktop desktop;
        auto env = desktop.env();
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        Child app(with_stderr(kApp, args), env, desktop.home());
        EXPECT_EQ(app.wait_exit(120s), 0);
        EXPECT_EQ(app.output_to_end(), std::string("Kelmor ") + KELMOR_DESKTOP_VERSION + "\n");
        EXPECT_FALSE(std::filesystem::exists(desktop.home() / "config" / kId));
    }
}

// Where a function starts in the process `pid`: its value in the symbol
// table of the program or of a library loaded from a file whose path holds that,
// moved by where that file was loaded when it is position-independent;
// nothing when it is not found.
std::optional<unsigned long> function_address(pid_t pid, const std::string& file, const std::string& symbol) {
    std::string path;
    unsigned long base = 0;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.find(file) == std::string::npos) continue;
        path = line.substr(slash);
        base = std::stoul(line, nullptr, 16);  // the first mapping, at the file's start
        break;
    }
    if (path.empty()) return std::nullopt;
    std::optional<unsigned long> value;
    const bool library = path.find(".so") != std::string::npos;
    if (FILE* nm = ::popen(("nm --defined-only " + std::string(library ? "-D " : "") + "'" + path + "'").c_str(),
                           "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, nm)) {
            char type = 0;
            char name[4096];
            unsigned long v = 0;
            if (std::sscanf(line, "%lx %c %4095s", &v, &type, name) == 3 && (type == 'T' || type == 't') &&
                symbol == name)
                value = v;
        }
        ::pclose(nm);
    }
    if (!value) return std::nullopt;
    std::ifstream elf(path, std::ios::binary);
    char header[18] = {};
    elf.read(header, sizeof header);
    return header[16] == 3 ? base + *value : *value;  // ET_DYN counts from its first mapping
}

struct Signalled {
    std::optional<int> status;  // as waitpid gives it
    std::string output;
};

// Starts the program traced, stops it at the first instruction of the
// function (a breakpoint set through ptrace at its exec), sends it the
// signal there and lets it go; or, without a function, sends the signal once
// its tray has registered with the desktop's watcher. Bounded throughout.
// The program's file as its mappings name it.
const std::string kProgramFile = " " + std::filesystem::canonical(kApp).string();

struct Function {
    std::string file;  // the program, or a library's name
    std::string symbol;
};

Signalled signal_at(Desktop& desktop, const std::optional<Function>& function, int signal) {
    TrayBus bus(desktop.env().at("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_TRUE(bus.serve_watcher());
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : desktop.env()) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kApp, autostart = "--autostart";
    char* argv[] = {program.data(), autostart.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::setpgid(0, 0);
        if (::chdir(desktop.home().c_str()) != 0) ::_exit(126);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Signalled result;
    int status = 0;
    const auto stopped_by = [&](int sig) {
        return ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) && WSTOPSIG(status) == sig;
    };
    bool ready = stopped_by(SIGTRAP);  // at its exec, before its first instruction
    // Runs the stopped program to the first instruction at the address.
    const auto run_to = [&](std::optional<unsigned long> address) {
        if (!address) return false;
        errno = 0;
        const long original = ::ptrace(PTRACE_PEEKTEXT, pid, *address, nullptr);
        if (errno != 0 || ::ptrace(PTRACE_POKETEXT, pid, *address, (original & ~0xffL) | 0xcc) != 0) return false;
        user_regs_struct regs{};
        // Signals on the way are passed on; the breakpoint's trap stops it.
        for (int passed = 0;;) {
            ::ptrace(PTRACE_CONT, pid, nullptr, passed);
            if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
            passed = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            if (passed == 0 && ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 && regs.rip - 1 == *address) break;
            if (passed == 0) return false;
        }
        regs.rip = *address;
        return ::ptrace(PTRACE_POKETEXT, pid, *address, original) == 0 &&
               ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
    };
    if (ready && function) {
        // Its libraries are loaded once main runs.
        ready = run_to(function_address(pid, kProgramFile, "main"));
        if (ready && function->symbol != "main")
            ready = run_to(function_address(pid, function->file, function->symbol));
        if (!ready) ADD_FAILURE() << "the program did not reach " << function->symbol;
    }
    if (!ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        return result;
    }
    if (function) {
        ::kill(pid, signal);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    } else {
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        if (bus.wait_registered()) ::kill(pid, signal);
    }
    // Its output to the end (page processes share it), and its status.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
        if (p.revents == 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, n);
    }
    ::close(out[0]);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            result.status = status;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!result.status) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return result;
}

// SIGUSR1, which the web engine also takes for its own threads, ends the
// program as an end signal does whenever it comes: held from before main's
// first line, through the display's opening and the engine's start (which
// took the signal well before the program guarded it) to a started program.
TEST(EngineSignal, EndsTheProgramCleanlyAtEveryMomentOfItsStart) {
    const struct {
        const char* name;
        std::optional<Function> function;  // where the program is stopped; none: once its tray is up
    } moments[] = {
        {"before main's first line", Function{kProgramFile, "main"}},
        {"before the display opens", Function{kProgramFile, "_ZN6kelmor8platform12open_displayEv"}},
        // The engine took its signal as its data manager's class was made.
        {"while the engine makes its context, before the page loads",
         Function{"/libwebkit2gtk-4.1.so", "webkit_web_context_new_with_website_data_manager"}},
        {"once the tray is up", std::nullopt},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        Desktop desktop;
        const auto got = signal_at(desktop, m.function, SIGUSR1);
        ASSERT_TRUE(got.status) << got.output;
        EXPECT_TRUE(WIFEXITED(*got.status) && WEXITSTATUS(*got.status) == 0)
            << (WIFSIGNALED(*got.status) ? std::string("killed by ") + ::strsignal(WTERMSIG(*got.status))
                                         : "status " + std::to_string(WEXITSTATUS(*got.status)))
            << "\n"
            << got.output;
        EXPECT_EQ(got.output, "");
    }
}

}  // namespace
}  // namespace kelmor::desktop::testing
