/*
 * Drives a browser through WebKitWebDriver's HTTP interface. launch starts the driver on the
 * desktop and finds a port it answers at; open_session then creates a session and stores its id,
 * which the later commands put in their paths. They all go through request, which turns an answer
 * into its value or an error text. A lost race for a port, the driver's or the browser's
 * inspector's, is met by launching again. The Desktop is held by reference and must outlive this
 * object.
 */
#include "support/webdriver.h"

#include <httplib.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string_view>
#include <thread>

namespace kelmor::platform::testing {

namespace {

// What WebKit says when its inspector server cannot listen at the address
// the driver gave it.
constexpr std::string_view kNoInspector = "Failed to start remote inspector server";

// A missing file, or one with nothing after offset, gives an empty string.
std::string read_from(const std::filesystem::path& file, std::streamoff offset) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

WebDriver::WebDriver(Desktop& desktop, const std::map<std::string, std::string>& extra_env, const std::string& target,
                     Errors errors)
    : desktop_(desktop), extra_env_(extra_env), target_(target), errors_(errors) {
    launch();
}

void WebDriver::launch() {
    // Another process may take the port first; the driver then exits and the
    // next port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_port();
        // Named after the port, so a relaunch on another port starts with another log.
        log_ = desktop_.home() / ("webdriver-" + std::to_string(port) + ".log");
        // Standard error, the browser's too, is copied to the log, where
        // start_session looks for the browser's word, and still reaches the
        // test's own standard error, or the driver's output where captured.
        const std::string to = errors_ == Errors::captured ? "" : " >&2";
        // After -c and the script, "webdriver" becomes $0 and the log path $1; shift leaves the
        // driver's command in "$@". The exec replaces bash with the driver, so the child's pid is
        // the driver's own and running() and stop() act on it.
        std::vector<std::string> argv{"/bin/bash",
                                      "-c",
                                      "log=$1; shift; exec \"$@\" 2> >(exec tee -a \"$log\"" + to + ")",
                                      "webdriver",
                                      log_.string(),
                                      "/usr/bin/WebKitWebDriver",
                                      "--port=" + std::to_string(port)};
        if (!target_.empty()) argv.push_back("--target=" + target_);
        driver_ = &desktop_.start(argv, {}, extra_env_);
        // A client is bound to one port, so each attempt needs a new one.
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        http_->set_connection_timeout(2s);
        http_->set_read_timeout(150s);  // beyond the longest script bound a test sets
        http_->set_write_timeout(10s);
        // The driver says nothing when it listens; ask until it answers, bounded.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = http_->Get("/status"); r && r->status == 200) return;
            // A driver that has exited leads to the next port.
            if (!driver_->running()) break;
            std::this_thread::sleep_for(20ms);
        }
        // One that still runs but stayed silent for 20 s did not lose its port, so no other port
        // is tried.
        if (driver_->running()) break;
    }
    throw std::runtime_error("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
    // The result is dropped, as a destructor has nobody to give it to. The driver process itself
    // is left to the desktop.
    if (!session_.empty()) (void)end_session();
}

// Any method other than GET and DELETE is sent as POST, and body is used for POST alone.
WebDriver::Result WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
    httplib::Result r = method == "GET"      ? http_->Get(path)
                        : method == "DELETE" ? http_->Delete(path)
                                             : http_->Post(path, body.dump(), "application/json");
    if (!r) return tl::unexpected("no answer from the driver: " + httplib::to_string(r.error()));
    // Parsing without exceptions: text that is not JSON gives a discarded value, caught by the
    // next check.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("value"))
        return tl::unexpected("unreadable answer: " + r->body);
    if (r->status != 200) {
        const auto& v = j["value"];
        // An answer with the error "no such element" and the message "x" becomes "no such element:
        // x".
        return tl::unexpected(v.value("error", std::string("error")) + ": " + v.value("message", std::string()));
    }
    return j["value"];
}

WebDriver::Result WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args,
                                           std::chrono::milliseconds bound) {
    return open_session({{"binary", binary}, {"args", args}}, bound);
}

WebDriver::Result WebDriver::attach_session(std::chrono::milliseconds bound) {
    // Empty options: the request names no program to start.
    return open_session(nlohmann::json::object(), bound);
}

WebDriver::Result WebDriver::open_session(const nlohmann::json& browser_options, std::chrono::milliseconds bound) {
    const nlohmann::json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser_options}}}}}};
    // Two layers: an empty optional means the inspector's port was taken and another try may help;
    // a Result inside, good or bad, is final.
    std::optional<Result> r;
    for (int attempt = 0; !(r = create_session(caps)); ++attempt) {
        // Checked before launching: tries 0 to 4 make five sessions at most, with four relaunches
        // between them.
        if (attempt == 4) return tl::unexpected(std::string("the browser's inspector server found its port taken"));
        launch();
    }
    if (!*r) return *r;
    // Stored before the timeouts are set, so the destructor ends the session even if that request
    // fails.
    session_ = (**r)["sessionId"].get<std::string>();
    // The protocol counts in milliseconds: a bound of 90 s is sent as 90000. The caller gets the
    // answer to this request, not the one that described the session.
    return request("POST", "/session/" + session_ + "/timeouts",
                   {{"implicit", bound.count()}, {"script", bound.count()}, {"pageLoad", bound.count()}});
}

std::optional<WebDriver::Result> WebDriver::create_session(const nlohmann::json& capabilities) {
    std::error_code ec;
    // Only text written after this point counts, so an old failure in the same log is not taken
    // for a new one. If the log does not exist yet, ec is set and reading starts at 0.
    const auto seen = static_cast<std::streamoff>(std::filesystem::file_size(log_, ec));
    // The request blocks until the browser is up, so it runs in a second thread while this one
    // watches the log.
    auto answer = std::async(std::launch::async, [&] { return request("POST", "/session", capabilities); });
    while (answer.wait_for(20ms) != std::future_status::ready) {
        // Reads from the same offset each time, so a message that arrives in pieces is still found
        // whole.
        if (read_from(log_, ec ? 0 : seen).find(kNoInspector) != std::string::npos) {
            // The driver would wait for that browser for ever; its end ends the request.
            driver_->stop();
            // The request uses capabilities and http_, which launch replaces next, so it must be
            // over before returning.
            answer.wait();
            return std::nullopt;
        }
    }
    return answer.get();
}

WebDriver::Result WebDriver::end_session() {
    auto r = request("DELETE", "/session/" + session_);
    // Cleared even when the request failed, so the destructor does not try again.
    session_.clear();
    return r;
}

WebDriver::Result WebDriver::find(const std::string& css) {
    auto r = request("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    if (!r) return r;
    // The WebDriver standard's fixed key for an element reference; its value is the id that click
    // and send_keys take. Because open_session set the implicit timeout, the search may wait that
    // long for a match.
    return (*r)["element-6066-11e4-a52e-4f735466cecf"];
}

WebDriver::Result WebDriver::click(const std::string& element) {
    // The standard wants a JSON object as the body of a POST, even with nothing to say.
    return request("POST", "/session/" + session_ + "/element/" + element + "/click", nlohmann::json::object());
}

WebDriver::Result WebDriver::send_keys(const std::string& element, const std::string& text) {
    return request("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

WebDriver::Result WebDriver::title() { return request("GET", "/session/" + session_ + "/title"); }

WebDriver::Result WebDriver::url() { return request("GET", "/session/" + session_ + "/url"); }

WebDriver::Result WebDriver::navigate(const std::string& url) {
    return request("POST", "/session/" + session_ + "/url", {{"url", url}});
}

WebDriver::Result WebDriver::set_page_load_timeout(std::chrono::milliseconds bound) {
    // Names pageLoad alone, so the request carries no new implicit or script bound.
    return request("POST", "/session/" + session_ + "/timeouts", {{"pageLoad", bound.count()}});
}

WebDriver::Result WebDriver::set_window_size(int width, int height) {
    return request("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
}

WebDriver::Result WebDriver::execute(const std::string& script, const nlohmann::json& args) {
    // The script is a function's body: it hands back a value with return and finds args, a JSON
    // array, in arguments.
    return request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

WebDriver::Result WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
    // Here the script ends by calling the function passed as its last argument. If it never does,
    // the script timeout from open_session ends it with an error.
    return request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

}  // namespace kelmor::platform::testing
