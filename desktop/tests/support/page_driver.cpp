/*
 * Runs scripts in the page through WebDriver and shell commands on the test's desktop, and hands
 * back what they produced. page_call and page_until send asynchronous scripts that finish by
 * calling the callback WebDriver appends to their arguments; a failure is reported as a non-fatal
 * expectation, so the test goes on with a null value. The bus and clipboard checks go through
 * output_of, which builds one shell line with that desktop's display and bus.
 */
#include "support/page_driver.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace kelmor::desktop::testing {

nlohmann::json page_call(platform::testing::WebDriver& driver, const std::string& cmd, const nlohmann::json& args) {
    auto r = driver.execute_async(
        "window.webkit.messageHandlers.kelmor.postMessage({cmd: arguments[0], args: arguments[1]})"
        ".then(reply => arguments[2](JSON.parse(reply)));",
        nlohmann::json::array({cmd, args}));
    EXPECT_TRUE(r) << cmd << ": " << r.error();
    return r ? *r : nlohmann::json();
}

nlohmann::json page_until(platform::testing::WebDriver& driver, const std::string& expression,
                          const nlohmann::json& args) {
    // The expression is pasted into arrow functions, which have no arguments of their own, so it
    // can read args as arguments[0] and on. An exception counts as not yet true, and the next
    // probe comes 20 ms later.
    auto r = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const probe = () => { try { return (" +
            expression +
            "); } catch (e) { return null; } };"
            "const tick = () => { const v = probe(); if (v) done(v); else setTimeout(tick, 20); };"
            "tick();",
        args);
    EXPECT_TRUE(r) << expression << ": " << r.error();
    return r ? *r : nlohmann::json();
}

std::string stray_output(platform::testing::WebDriver& driver) {
    auto& out = driver.driver();
    // Takes in the lines already waiting, so that the transcript read next includes them.
    while (out.next_line(std::chrono::milliseconds(0))) {
    }
    std::istringstream lines(out.transcript());
    std::string stray;
    for (std::string line; std::getline(lines, line);)
        if (line != "ready") stray += line + "\n";
    return stray;
}

std::unique_ptr<platform::testing::WebDriver> attach(platform::testing::Desktop& desktop, const std::string& target) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Each attempt starts from a new driver; between failed ones there is a half-second pause.
        auto driver = std::make_unique<platform::testing::WebDriver>(desktop, std::map<std::string, std::string>{},
                                                                     target);
        if (driver->attach_session(120s)) return driver;
        std::this_thread::sleep_for(500ms);
    }
    return nullptr;
}

void write_settings(const platform::testing::Desktop& desktop, const nlohmann::json& settings) {
    const auto dir = desktop.home() / "config" / "app.kelmor.desktop";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed before this returns.
    std::ofstream(dir / "settings.json") << settings.dump();
}

std::string output_of(const platform::testing::Desktop& desktop, const std::string& command) {
    // The command goes in unquoted and may carry its own arguments and quotes. Its exit status is
    // dropped: a failed command gives whatever it printed, often nothing.
    const std::string line = "DISPLAY=" + desktop.display() + " DBUS_SESSION_BUS_ADDRESS='" + desktop.bus() +
                             "' timeout 10 " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[256];
        while (const auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool owned_on_bus(const platform::testing::Desktop& desktop, const std::string& name) {
    // gdbus prints the reply as a tuple; an error or a timeout prints nothing here and so reads as
    // not owned.
    return output_of(desktop, "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                              "--method org.freedesktop.DBus.NameHasOwner " +
                                  name) == "(true,)\n";
}

bool start_keyring(platform::testing::Desktop& desktop) {
    // Without the display: the daemon would otherwise ask it for a prompt.
    desktop.start({"/bin/sh", "-c",
                   "printf %s test-password | exec env -u DISPLAY gnome-keyring-daemon --foreground --unlock "
                   "--components=secrets >/dev/null 2>&1"});
    return kelmor::testing::eventually([&] { return owned_on_bus(desktop, "org.freedesktop.secrets"); },
                                       std::chrono::seconds(60));
}

}  // namespace kelmor::desktop::testing
