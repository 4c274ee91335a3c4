// webdriver.h — a small W3C WebDriver client for WebKitWebDriver, enough to
// drive the application's own window: sessions, elements, scripts.
// Guarantees: every request is bounded by a time-out; a WebDriver error comes
// back as an error value with the driver's own message.
#pragma once

#include "support/desktop.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

namespace kelmor::platform::testing {

class WebDriver {
public:
    // Where the standard error of the driver and of the program it starts
    // goes: the test's own, or the pipe driver() reads, after their output.
    enum class Errors { inherited, captured };

    // Starts WebKitWebDriver on the desktop and waits until it answers. With a
    // target ("127.0.0.1:port") it drives a program already running there
    // (one started with WEBKIT_INSPECTOR_SERVER set to that address).
    WebDriver(Desktop& desktop, const std::map<std::string, std::string>& extra_env = {},
              const std::string& target = {}, Errors errors = Errors::inherited);
    ~WebDriver();

    using Result = tl::expected<nlohmann::json, std::string>;

    // Starts the application as the session's browser; implicit waits and
    // script time-outs are set to the given bound. The driver picks a port
    // for the browser's inspector server and waits for it without end: a
    // browser that found the port taken (it says so) is given a new driver.
    Result start_session(const std::string& binary, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound = 60s);
    // A session with the target's program, as start_session.
    Result attach_session(std::chrono::milliseconds bound = 60s);
    Result end_session();

    Result find(const std::string& css);  // the element id
    Result click(const std::string& element);
    // Types the text into the element, key by key, as the keyboard would.
    Result send_keys(const std::string& element, const std::string& text);
    Result title();
    Result url();
    // Loads the address in the window and waits until it has loaded.
    Result navigate(const std::string& url);
    // How long navigate waits for a load before it gives up.
    Result set_page_load_timeout(std::chrono::milliseconds bound);
    // Resizes the session's window; the window's own minimum still holds.
    Result set_window_size(int width, int height);
    // Runs the script's body as a function; its arguments are the array.
    Result execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // As execute, with a callback as the last argument that ends the script.
    Result execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    Child& driver() { return *driver_; }

private:
    void launch();
    Result request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    Result open_session(const nlohmann::json& browser_options, std::chrono::milliseconds bound);
    // The driver's answer to a new session, or nothing when its browser could
    // not listen for it (the driver is ended then).
    std::optional<Result> create_session(const nlohmann::json& capabilities);

    Desktop& desktop_;
    std::map<std::string, std::string> extra_env_;
    std::string target_;
    Errors errors_;
    // What the driver and its browser write to standard error, copied here.
    std::filesystem::path log_;
    Child* driver_ = nullptr;
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
};

}  // namespace kelmor::platform::testing
