// The built page in the program's own window, driven through WebDriver on a
// private display and session bus: its policy, its title bar and theme, and
// the platform operations the page may and may not call.
#include "support/desktop.h"
#include "support/fake_portal.h"
#include "support/page_driver.h"
#include "support/tray_bus.h"
#include "support/webdriver.h"
#include "support/x_keys.h"
#include "support/x_watch.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::Child;
using platform::testing::FakePortal;
using platform::testing::ScreenRect;
using platform::testing::XWatch;
using platform::testing::eventually;
using platform::testing::WebDriver;
using platform::testing::xdotool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;

// Waits for the application's shell, drawn once the page has read the
// settings. Not for whatever #root holds first: that is the loader's empty
// element, which the shell replaces, so a driver that found it could see it
// gone ("stale element reference") before it had answered.
WebDriver::Result find_shell(WebDriver& driver) { return driver.find("#root [data-section]"); }

class PageWindowTest : public ::testing::Test {
protected:
    void open(const std::string& program = kHost) {
        driver_ = std::make_unique<WebDriver>(desktop_);
        auto session = driver_->start_session(program, {"--automation"});
        ASSERT_TRUE(session) << session.error();
        auto mounted = find_shell(*driver_);
        ASSERT_TRUE(mounted) << mounted.error() << driver_->driver().transcript();
    }

    // The window manager of the tests that need one, started on a shown window.
    Child& start_openbox() {
        return desktop_.start({"/bin/sh", "-c", "exec \"$0\" --sm-disable 2>&1", KELMOR_OPENBOX});
    }

    // A platform operation as the page calls it: {ok, value} or {ok, error}.
    json call(const std::string& cmd, const json& args = json::object()) { return page_call(*driver_, cmd, args); }
    static json refused(const std::string& op) {
        return {{"ok", false}, {"error", op + " not allowed on window \"main\""}};
    }

    Desktop desktop_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(PageWindowTest, TheBuiltPageRunsUnderItsPolicy) {
    open();
    EXPECT_EQ(driver_->title().value_or(""), "Kelmor");
    EXPECT_EQ(driver_->url().value_or(""), "kelmor://localhost/index.html");
    // An inline script does not run; a connection anywhere is refused by the
    // policy before it is tried.
    auto inline_script = driver_->execute(
        "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
        "document.head.appendChild(s); return window.inlineRan === undefined;");
    EXPECT_EQ(inline_script.value_or(json()), true);
    // The inline script's own report may still be on its way: only the
    // fetch's counts here.
    auto fetched = driver_->execute_async(
        "const done = arguments[0]; const seen = [];"
        "document.addEventListener('securitypolicyviolation', e => {"
        "  if (e.blockedURI.startsWith('http://127.0.0.1:9')) seen.push(e.violatedDirective); });"
        "fetch('http://127.0.0.1:9/').then(() => done('fetched'), () => setTimeout(() => done(seen), 0));");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, json({"connect-src"}));
}

// Writes the text to the file, as the files of /proc/self take it.
bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// This process (and what it starts from now on) gets a network of its own
// with only its loopback: port 80 there is ours, whatever else runs on the
// machine. Root has one at once; any other account has one inside a user
// namespace of its own, where it keeps its ids (so its bus and its files
// still know it) and holds the rights over that network. `skip` when the
// machine gives neither.
struct OwnLoopback {
    std::string error;
    std::string skip;
};
OwnLoopback own_loopback() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int as_is = errno;
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return {.error = "",
                    .skip = std::string("no network namespace of its own here: ") + std::strerror(as_is) +
                            ", nor one in a user namespace: " + std::strerror(errno)};
        }
        // The group map is refused unless setgroups is denied first.
        if (!write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write_whole("/proc/self/setgroups", "deny") ||
            !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return {.error = std::string("the user namespace's ids could not be mapped: ") + std::strerror(errno),
                    .skip = ""};
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const int err = errno;
    if (s >= 0) ::close(s);
    if (!up) return {.error = std::string("the loopback could not be brought up: ") + std::strerror(err), .skip = ""};
    return {};
}

// Listeners on 127.0.0.1 and ::1 at the given ports that take every
// connection and keep what arrives on it.
class LoopbackListeners {
public:
    explicit LoopbackListeners(const std::set<int>& ports) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) error_ = "no pipe";
        for (const int port : ports) {
            for (const bool v6 : {false, true}) {
                const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                int bound = -1;
                if (v6) {
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
                    sockaddr_in6 a{};
                    a.sin6_family = AF_INET6;
                    a.sin6_port = htons(static_cast<uint16_t>(port));
                    a.sin6_addr = in6addr_loopback;
                    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                } else {
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(static_cast<uint16_t>(port));
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                }
                if (bound != 0 || ::listen(fd, 16) != 0) {
                    error_ += std::string(v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) +
                              " cannot be listened on: " + std::strerror(errno) + "; ";
                    ::close(fd);
                    continue;
                }
                listeners_.push_back(fd);
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackListeners() {
        [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1);
        thread_.join();
        for (const int fd : listeners_) ::close(fd);
        for (const int fd : connections_) ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    const std::string& error() const { return error_; }
    // Each connection taken so far, with what it sent.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            for (const int fd : listeners_) fds.push_back({fd, POLLIN, 0});
            for (const int fd : connections_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (i <= listeners_.size()) {
                    const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    std::lock_guard lock(mutex_);
                    connections_.push_back(c);
                    index_[c] = received_.size();
                    received_.emplace_back("a connection: ");
                } else {
                    char buf[4096];
                    const auto n = ::read(fds[i].fd, buf, sizeof buf);
                    std::lock_guard lock(mutex_);
                    if (n > 0) received_[index_[fds[i].fd]].append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }

    int wake_[2] = {-1, -1};
    std::vector<int> listeners_;
    std::vector<int> connections_;  // the poll thread's only
    std::map<int, std::size_t> index_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::string error_;
    std::thread thread_;
};

TEST(PagePolicy, NoRequestOfThePageReachesALoopbackListener) {
    const OwnLoopback own = own_loopback();
    if (!own.skip.empty()) GTEST_SKIP() << own.skip;
    ASSERT_EQ(own.error, "");
    Desktop desktop;
    // Nothing lies past this loopback: the program connects directly, as it
    // would without a proxy, instead of to the closed proxy port tests use.
    std::map<std::string, std::string> direct{{"no_proxy", "*"}, {"NO_PROXY", "*"}};
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        direct[v] = "";
    WebDriver driver(desktop, direct);
    ASSERT_TRUE(driver.start_session(kHost, {"--automation"}));
    ASSERT_TRUE(find_shell(driver)) << driver.driver().transcript();

    // The policy as the page has it; every http origin it names, and the
    // local hosts' origins on the web's default port, are tried.
    auto policy = driver.execute_async(
        "const done = arguments[0];"
        "document.addEventListener('securitypolicyviolation', e => done(e.originalPolicy), {once: true});"
        "fetch('http://127.0.0.1:9/').catch(() => {});");
    ASSERT_TRUE(policy && policy->is_string()) << (policy ? policy->dump() : policy.error());
    std::set<std::string> origins{"http://ipc.localhost", "http://asset.localhost"};
    std::set<int> ports{80, 443};  // 443: a request the engine upgrades to https
    const std::regex http_source(R"((https?)://([^\s;/:]+)(?::(\d+))?)");
    const std::string text = policy->get<std::string>();
    for (std::sregex_iterator m(text.begin(), text.end(), http_source), end; m != end; ++m) {
        origins.insert((*m)[0].str());
        const int port = (*m)[3].matched ? std::stoi((*m)[3].str()) : ((*m)[1] == "https" ? 443 : 80);
        if (port > 0) ports.insert(port);  // port 0 cannot be listened on, nor connected to
    }
    LoopbackListeners listeners(ports);
    ASSERT_TRUE(listeners.error().empty()) << listeners.error();

    // Every kind of request the page can make, to each origin; each settles
    // (or, for a beacon, is handed over) before the script ends.
    auto tried = driver.execute_async(R"(
        const [origins, done] = arguments;
        const settle = (start) => new Promise((resolve) => {
          const t = setTimeout(() => resolve('pending'), 10000);
          const end = (what) => { clearTimeout(t); resolve(what); };
          try { start(end); } catch (e) { end('refused'); }
        });
        const outcomes = [];
        for (const o of origins) {
          try {
            outcomes.push(navigator.sendBeacon(o + '/beacon', 'beacon') ? 'beacon queued' : 'beacon refused');
          } catch (e) { outcomes.push('beacon refused'); }
          const ws = o.replace(/^http/, 'ws');
          const tries = [
            (end) => fetch(o + '/fetch').then(() => end('fetched'), () => end('refused')),
            (end) => fetch(o + '/post', {method: 'POST', body: 'x', mode: 'no-cors'}).then(() => end('posted'), () => end('refused')),
            (end) => { const x = new XMLHttpRequest(); x.open('GET', o + '/xhr');
                       x.onload = () => end('loaded'); x.onerror = () => end('refused'); x.send(); },
            (end) => { const s = new EventSource(o + '/events');
                       s.onopen = () => { s.close(); end('opened'); }; s.onerror = () => { s.close(); end('refused'); }; },
            (end) => { const i = new Image(); i.onload = () => end('loaded'); i.onerror = () => end('refused');
                       i.src = o + '/image.png'; },
            (end) => { const w = new WebSocket(ws + '/socket');
                       w.onopen = () => { w.close(); end('opened'); }; w.onerror = () => end('refused'); },
          ];
          for (const t of tries) outcomes.push(await settle(t));
        }
        done(outcomes);
    )",
                                      json::array({json(origins)}));
    ASSERT_TRUE(tried) << tried.error();
    for (const auto& outcome : *tried) {
        if (outcome != "beacon queued" && outcome != "beacon refused") {
            EXPECT_EQ(outcome, std::string("refused")) << tried->dump();
        }
    }
    EXPECT_EQ(listeners.received(), std::vector<std::string>()) << text;

    // The page still works: a command answers.
    EXPECT_EQ(page_call(driver, "plugin:window|is_visible").value("ok", false), true);
}

TEST(PageLanguage, ThePageSpeaksTheDesktopsLanguage) {
    const struct {
        const char* lang;
        const char* navigator;
        const char* ui;
        const char* sections;  // the navigation's label in that language
    } cases[] = {{"de_DE.UTF-8", "de-DE", "de", "Bereiche"}, {"es_MX.UTF-8", "es-MX", "es", "Secciones"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // A desktop each: the program is a single instance per session bus.
        Desktop desktop;
        WebDriver driver(desktop, {{"LANG", c.lang}});
        auto session = driver.start_session(kHost, {"--automation"});
        ASSERT_TRUE(session) << session.error();
        // The texts are in that language once the page has mounted, and the document says so.
        auto shown = driver.find("html[lang='" + std::string(c.ui) + "'] nav[aria-label='" + c.sections + "']");
        EXPECT_TRUE(shown) << shown.error() << driver.driver().transcript();
        auto languages = driver.execute("return navigator.languages;");
        ASSERT_TRUE(languages) << languages.error();
        ASSERT_TRUE(languages->is_array() && !languages->empty()) << *languages;
        EXPECT_EQ(languages->front(), c.navigator);
    }
}

TEST(PageTheme, TheRootCarriesTheThemeSettingAndSystemFollowsTheDesktop) {
    const struct {
        const char* setting;
        const char* gtk_theme;  // the desktop's theme; a ":dark" one prefers dark colours
        const char* shown;
    } cases[] = {{"dark", "Adwaita", "dark"},
                 {"light", "Adwaita:dark", "light"},
                 {"system", "Adwaita", "light"},
                 {"system", "Adwaita:dark", "dark"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " under " + c.gtk_theme);
        Desktop desktop;
        write_settings(desktop, {{"theme", c.setting}});
        WebDriver driver(desktop, {{"GTK_THEME", c.gtk_theme}});
        auto session = driver.start_session(kHost, {"--automation"});
        ASSERT_TRUE(session) << session.error();
        // The title bar is drawn only once the settings are read.
        auto shown = driver.find("html[data-theme='" + std::string(c.shown) + "'] header[data-drag-region]");
        EXPECT_TRUE(shown) << shown.error() << driver.driver().transcript();
        // The tokens follow: the page's background is the theme's.
        auto background = driver.execute("return getComputedStyle(document.body).backgroundColor;");
        EXPECT_EQ(background.value_or(json()),
                  std::string(c.shown) == "dark" ? "rgb(10, 11, 13)" : "rgb(250, 251, 255)");
    }
}

// A point of the title bar that is the drag region itself, not a control on
// it, in the page's coordinates; null when there is none. Clear of the
// window's corner, where a press resizes the window.
json drag_region_point(WebDriver& driver) {
    auto point = driver.execute("const y = 22;"
                                "for (let x = innerWidth - 20; x >= 0; --x) {"
                                "  const e = document.elementFromPoint(x, y);"
                                "  if (e && e.hasAttribute('data-drag-region')) return [x, y];"
                                "}"
                                "return null;");
    EXPECT_TRUE(point) << point.error();
    return point ? *point : json();
}

TEST_F(PageWindowTest, TheTitleBarDragsTheWindowAndItsButtonMinimizesIt) {
    open();
    ASSERT_TRUE(driver_->find("header[data-drag-region]"));
    const json point = drag_region_point(*driver_);
    ASSERT_TRUE(point.is_array()) << point.dump();
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    const auto start = window_origin(desktop_.display(), windows.front());
    ASSERT_TRUE(start);
    const int x = start->first + point[0].get<int>(), y = start->second + point[1].get<int>();

    // The press reaches the page; once the pointer has moved a few pixels
    // with the button held the page asks the program to begin the drag from
    // the press. The bridge answers the page's commands in turn, so once a
    // command sent after that move is answered the drag has begun, and only
    // then does the pointer go on: the window follows it from the press.
    ASSERT_TRUE(
        driver_->execute("window.kelmorPressed = null; window.kelmorMoved = false;"
                         "addEventListener('mousedown', (e) => { window.kelmorPressed = [e.clientX]; }, true);"
                         "addEventListener('mousemove', (e) => {"
                         "  const p = window.kelmorPressed;"
                         "  if (p && (e.buttons & 1) && Math.abs(e.clientX - p[0]) >= 8) window.kelmorMoved = true;"
                         "}, true);"
                         "return true;"));
    ASSERT_TRUE(xdotool(desktop_, {"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
    ASSERT_EQ(page_until(*driver_, "window.kelmorPressed !== null"), true);
    ASSERT_TRUE(xdotool(desktop_, {"mousemove", std::to_string(x + 10), std::to_string(y)}));
    ASSERT_EQ(page_until(*driver_, "window.kelmorMoved"), true);
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
    ASSERT_TRUE(xdotool(desktop_, {"mousemove", std::to_string(x + 60), std::to_string(y + 40)}));
    const std::pair want{start->first + 60, start->second + 40};
    std::optional<std::pair<int, int>> now;
    const bool moved = eventually([&] { return (now = window_origin(desktop_.display(), windows.front())) == want; });
    ASSERT_TRUE(xdotool(desktop_, {"mouseup", "1"}));
    EXPECT_TRUE(moved) << "the window went from " << start->first << "," << start->second << " to "
                       << (now ? std::to_string(now->first) + "," + std::to_string(now->second) : "nowhere") << ", not "
                       << want.first << "," << want.second;

    // With the button up the window stays where it was dropped.
    const auto dropped = window_origin(desktop_.display(), windows.front());
    ASSERT_TRUE(xdotool(desktop_, {"mousemove", "5", "5"}));
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(window_origin(desktop_.display(), windows.front()), dropped);

    auto minimize = driver_->find("header button[aria-label='Minimize']");
    ASSERT_TRUE(minimize) << minimize.error();
    WmRequests requests(desktop_.display());
    ASSERT_TRUE(driver_->click(*minimize));
    EXPECT_TRUE(requests.wait_iconify(10s));
}

// Under a window manager and no compositor (openbox), as a desktop's own
// title bar does: a double click on the bar maximizes the window, another
// one restores it.
TEST_F(PageWindowTest, ADoubleClickOnTheTitleBarMaximizesTheWindowAndAnotherRestoresIt) {
    open();
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    XWatch watch(desktop_.display(), windows.front());
    ASSERT_TRUE(watch.ok());
    Child& wm = start_openbox();
    const auto maximized = [&] {
        const auto state = watch.atoms("_NET_WM_STATE");
        return std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") +
                   std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") ==
               2;
    };
    ScreenRect normal;
    ASSERT_TRUE(eventually([&] {
        normal = watch.geometry();
        return normal.width == 420 && normal.height == 520 && !watch.cardinals("WM_STATE").empty();
    })) << "openbox ended with "
        << wm.wait_exit(1s).value_or(-1) << ":\n"
        << wm.transcript();
    // On the bar's drag region wherever the window is now.
    const auto double_click = [&] {
        const json point = drag_region_point(*driver_);
        const auto at = watch.geometry();
        return point.is_array() && xdotool(desktop_, {"mousemove", std::to_string(at.x + point[0].get<int>()),
                                                      std::to_string(at.y + point[1].get<int>()), "click", "--repeat",
                                                      "2", "--delay", "60", "1"});
    };

    ASSERT_TRUE(double_click());
    EXPECT_TRUE(eventually([&] {
        return maximized() && watch.geometry() == ScreenRect{0, 0, 1024, 768};
    })) << watch.geometry().width
        << "x" << watch.geometry().height;
    ASSERT_TRUE(double_click());
    EXPECT_TRUE(eventually([&] { return !maximized() && watch.geometry() == normal; }))
        << watch.geometry().width << "x" << watch.geometry().height;
    // Neither click moved the window by itself.
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
}

// With a tray the window stays out of taskbars, yet its minimize button must
// minimize it where the window manager refuses to minimize a window that no
// taskbar lists (mutter does): minimized, the window is in the taskbar, and
// shown again it leaves it. Under openbox, which shows what the window asks.
TEST_F(PageWindowTest, WithATrayTheMinimizeButtonPutsTheWindowInTheTaskbarWhileMinimized) {
    TrayBus tray(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(tray.serve_watcher());
    open();
    const auto windows = viewable_windows(desktop_.display(), "Kelmor");
    ASSERT_EQ(windows.size(), 1u);
    XWatch watch(desktop_.display(), windows.front());
    ASSERT_TRUE(watch.ok());
    Child& wm = start_openbox();
    const auto wm_state = [&] {
        const auto state = watch.cardinals("WM_STATE");
        return state.empty() ? 0L : state.front();
    };
    const auto skips = [&] {
        const auto state = watch.atoms("_NET_WM_STATE");
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end();
    };
    ASSERT_TRUE(eventually([&] { return wm_state() == 1 && skips(); }))
        << "openbox ended with " << wm.wait_exit(1s).value_or(-1) << ":\n"
        << wm.transcript();
    // A pointer's click, as a person's: the driver's own click waits for the
    // page to take the events, and a window that the click minimizes (this
    // window manager unmaps it) may never answer.
    const auto centre = driver_->execute(
        "const r = document.querySelector(\"header button[aria-label='Minimize']\").getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(centre && centre->is_array()) << (centre ? centre->dump() : centre.error());
    const auto origin = window_origin(desktop_.display(), windows.front());
    ASSERT_TRUE(origin);
    ASSERT_TRUE(xdotool(desktop_, {"mousemove", std::to_string(origin->first + (*centre)[0].get<int>()),
                                   std::to_string(origin->second + (*centre)[1].get<int>()), "click", "1"}));
    EXPECT_TRUE(eventually([&] { return wm_state() == 3 && !skips(); })) << wm_state() << ", skips " << skips();
    ASSERT_TRUE(tray.click("app.kelmor.desktop", "Show"));
    EXPECT_TRUE(eventually([&] { return wm_state() == 1 && skips(); })) << wm_state() << ", skips " << skips();
}

// A start under a Wayland compositor (weston) writes nothing: no toolkit
// warning reaches the journal at each start. Weston runs in a window of the
// test's X display, which gives it a seat (its headless backend has none, and
// GTK warns of the missing keyboard and pointer, as no desktop ever makes it);
// the shortcut finds that X display too, as under XWayland.
TEST(WaylandStart, TheProgramStartsUnderWestonAndPrintsNothing) {
    Desktop desktop;
    const std::string socket = "wayland-kelmor";
    Child& weston = desktop.start({KELMOR_WESTON, "--backend=x11-backend.so", "--socket=" + socket, "--idle-time=0",
                                   "--log=" + (desktop.home() / "weston.log").string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(desktop.home() / "run" / socket); })) << weston.transcript();
    WebDriver driver(desktop, {{"WAYLAND_DISPLAY", socket}, {"GDK_BACKEND", "wayland"}}, {},
                     WebDriver::Errors::captured);
    auto session = driver.start_session(kHost, {"--automation"});
    ASSERT_TRUE(session) << session.error() << driver.driver().transcript();
    ASSERT_TRUE(find_shell(driver)) << driver.driver().transcript();
    // The window is the compositor's, not the X display's; setup, with the
    // tray, has run to its end before the page could load.
    EXPECT_TRUE(viewable_windows(desktop.display(), "Kelmor").empty());
    EXPECT_EQ(stray_output(driver), "");
}

TEST_F(PageWindowTest, ThePageWritesTheClipboardButCannotReadIt) {
    open();
    const std::string text = "Grüße aus Kelmor — 1\nzwei";
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", text}}), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(clipboard(desktop_), text);
    EXPECT_EQ(call("plugin:clipboard-manager|read_text"), refused("plugin:clipboard-manager|read_text"));
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", json::object()).value("ok", true), false);
    EXPECT_EQ(clipboard(desktop_), text);
}

TEST_F(PageWindowTest, ThePageMinimizesButCannotHideCloseOrResize) {
    open();
    for (const char* op : {"plugin:window|hide", "plugin:window|close", "plugin:window|set_size", "plugin:window|show",
                           "plugin:window|set_focus"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(call(op, {{"value", {{"Logical", {{"width", 100}, {"height", 100}}}}}}), refused(op));
    }
    EXPECT_EQ(call("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
    WmRequests requests(desktop_.display());
    EXPECT_EQ(call("plugin:window|minimize"), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(requests.wait_iconify(10s));
}

TEST_F(PageWindowTest, StartAtLoginIsAnAutostartEntry) {
    open();
    const fs::path entry = desktop_.home() / "config" / "autostart" / "Kelmor.desktop";
    EXPECT_EQ(call("plugin:autostart|is_enabled"), json({{"ok", true}, {"value", false}}));
    EXPECT_EQ(call("plugin:autostart|enable"), json({{"ok", true}, {"value", nullptr}}));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nExec=" + kHost + " --autostart\n"), std::string::npos) << text.str();
    EXPECT_EQ(call("plugin:autostart|is_enabled"), json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(call("plugin:autostart|disable"), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("plugin:autostart|is_enabled"), json({{"ok", true}, {"value", false}}));
}

TEST_F(PageWindowTest, ThePageMayRestartButNotEnd) {
    // A copy of the program that is gone by the time of the restart.
    const fs::path copy = desktop_.home() / "kelmor-copy";
    fs::copy_file(kHost, copy);
    open(copy.string());
    EXPECT_EQ(call("plugin:process|exit", {{"code", 0}}), refused("plugin:process|exit"));
    fs::remove(copy);
    const json failed = call("plugin:process|restart");
    EXPECT_EQ(failed.value("ok", true), false);
    EXPECT_EQ(failed.value("error", ""), "could not restart " + copy.string() + ": No such file or directory");

    // The program is back; the new process starts as the one running instance.
    fs::copy_file(kHost, copy);
    fs::permissions(copy, fs::perms::owner_all);
    auto& driver = driver_->driver();
    ASSERT_TRUE(driver.wait_for("ready")) << driver.transcript();
    // The driver's answer may be lost with the process it talked to.
    (void)driver_->execute("window.webkit.messageHandlers.kelmor.postMessage({cmd: 'plugin:process|restart'});");
    EXPECT_TRUE(driver.wait_for("ready", 60s)) << driver.transcript();
}

// Waits until the page's media query says whether a dark colour scheme is
// preferred, for as long as the session's script time-out lets it.
WebDriver::Result prefers_dark(WebDriver& driver, bool dark) {
    return driver.execute_async("const [want, done] = arguments; const q = matchMedia('(prefers-color-scheme: dark)');"
                                "if (q.matches === want) done(true);"
                                "else q.addEventListener('change', () => { if (q.matches === want) done(true); });",
                                json::array({dark}));
}

void open_page(WebDriver& driver) {
    auto session = driver.start_session(kHost, {"--automation"}, 30s);
    ASSERT_TRUE(session) << session.error();
    auto mounted = find_shell(driver);
    ASSERT_TRUE(mounted) << mounted.error() << driver.driver().transcript();
}

TEST(DesktopColorScheme, ThePageFollowsThePortalsPreference) {
    // 0 no preference (GTK's own default, light here), 1 dark, 2 light; any
    // other value counts as no preference.
    const struct {
        std::uint32_t value;
        bool dark;
    } steps[] = {{2, false}, {1, true}, {0, false}, {1, true}, {7, false}};
    // Version 1 portals have no ReadOne: the start falls back to Read.
    for (const int version : {2, 1}) {
        SCOPED_TRACE("portal version " + std::to_string(version));
        Desktop desktop;
        FakePortal portal(desktop.bus(), version, 1);
        ASSERT_TRUE(portal.serving());
        WebDriver driver(desktop);
        open_page(driver);
        EXPECT_EQ(prefers_dark(driver, true), json(true)) << "read at start";
        for (const auto& step : steps) {
            SCOPED_TRACE("color-scheme " + std::to_string(step.value));
            portal.set(step.value);
            EXPECT_EQ(prefers_dark(driver, step.dark), json(true));
        }
    }
}

TEST(DesktopColorScheme, TheSystemThemeTurnsDarkWithTheDesktop) {
    Desktop desktop;
    write_settings(desktop, {{"theme", "system"}});
    FakePortal portal(desktop.bus(), 2, 2);
    ASSERT_TRUE(portal.serving());
    WebDriver driver(desktop);
    open_page(driver);
    // Each find waits, bounded, for the page to show that theme.
    for (const auto& [value, theme] : {std::pair{2u, "light"}, {1u, "dark"}, {2u, "light"}}) {
        SCOPED_TRACE(theme);
        portal.set(value);
        auto shown = driver.find("html[data-theme='" + std::string(theme) + "'] header[data-drag-region]");
        EXPECT_TRUE(shown) << shown.error() << driver.driver().transcript();
    }
}

TEST(DesktopColorScheme, APortalThatStartsLaterIsReadWhenItAppears) {
    Desktop desktop;
    WebDriver driver(desktop);
    open_page(driver);
    EXPECT_EQ(prefers_dark(driver, false), json(true));
    FakePortal portal(desktop.bus(), 2, 1);
    ASSERT_TRUE(portal.serving());
    EXPECT_EQ(prefers_dark(driver, true), json(true));
}

TEST(DesktopColorScheme, WithoutASessionBusThePageStartsWithGtksDefault) {
    Desktop desktop(Desktop::Bus::none);
    WebDriver driver(desktop);
    open_page(driver);
    EXPECT_EQ(prefers_dark(driver, false), json(true));
}

}  // namespace
}  // namespace kelmor::desktop::testing
