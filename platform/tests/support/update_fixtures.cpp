/*
 * Makes signed releases and serves them over HTTPS on the loopback address. MinisignKey runs the
 * minisign tool on files in its own folder, and manifest wraps the resulting signature text for
 * the updater. UpdateServer answers from a table of routes that tests may change while it runs;
 * its handler and the test's calls share the table, the held paths and the records under lock_.
 * Waiting answers sleep on changed_, which let_go and the destructor wake.
 */
#include "support/update_fixtures.h"

#include "support/test_ca.h"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelmor::platform::testing {

namespace {

// Runs the tool with no input and its output dropped; throws unless it succeeded.
void run_tool(const std::vector<std::string>& argv) {
    // These pointers lead into argv's strings, which stay alive until the child's execv. The list
    // is built before the fork, so the child allocates nothing.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The tool reads end of file at once instead of waiting for someone to type.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts the call.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A tool that could not be started counts as failed too, through the child's exit code 127.
    // The message names argv[1], the action such as -G or -S, so argv needs at least two entries.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign failed: " + argv[1]);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::filesystem::path& file, std::string_view data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

std::string base64(std::string_view bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    // The length counts a terminating zero: 3 bytes need 4 characters, so 5 are reserved and the
    // last is cut off below. Empty input reserves 1 and ends as an empty string.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

MinisignKey::MinisignKey() {
    run_tool({MINISIGN, "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    public_text_ = read(dir_ / "key.pub");
}

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, Format format) const {
    // Both names are reused by each call, so two calls on one key must not overlap.
    const auto file = dir_ / "release.bin";
    const auto sig = dir_ / "release.bin.minisig";
    write(file, data);
    std::vector<std::string> argv{MINISIGN, "-S",         "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                  "-x",     sig.string(), "-t", std::string(trusted_comment)};
    if (format == Format::legacy) argv.emplace_back("-l");
    run_tool(argv);
    return read(sig);
}

UpdateServer::UpdateServer() {
    const auto& ca = kelmor::testing::test_ca();
    server_ = std::make_unique<httplib::SSLServer>(ca.server_cert_file.c_str(), ca.server_key_file.c_str());
    // One handler, set before the server runs; the routes change under the lock.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        // The lock is held until the handler returns, except while it waits for a held path; other
        // requests are answered meanwhile.
        std::unique_lock lock(lock_);
        // Recorded before the wait, so a test can see that a held request has arrived.
        requested_.push_back(req.path);
        user_agent_ = req.get_header_value("User-Agent");
        changed_.wait(lock, [&] { return !held_.contains(req.path) || ended_; });
        // Looked up after the wait: a route set while the request was held is the one that answers
        // it.
        const auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            return;
        }
        if (!it->second.location.empty()) {
            res.set_redirect(it->second.location);
            return;
        }
        res.status = it->second.status;
        if (!it->second.chunked) {
            res.set_content(it->second.body, "application/octet-stream");
            return;
        }
        // The chunks are sent after this handler has given up the lock, when the table may change.
        // The shared copy keeps the body alive until the last chunk.
        const auto route = std::make_shared<const Route>(it->second);
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, route](std::size_t offset, httplib::DataSink& sink) { return send_chunk(route, offset, sink); });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the update server could not listen");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Also ends the constructor's wait below when listening fails.
        ended_ = true;
    });
    // stop() does nothing to a server that does not run yet: it would then run on.
    while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
    {
        // Set under the lock so that a waiter cannot check ended_, miss the wake-up and then sleep
        // on. Waiters are woken before the join, since the server's thread waits for its running
        // handlers.
        std::lock_guard lock(lock_);
        ended_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

void UpdateServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard lock(lock_);
    routes_[path] = Route{std::move(body), status, {}};
}

void UpdateServer::serve_chunked(const std::string& path, std::string body, std::size_t stall_after) {
    std::lock_guard lock(lock_);
    Route route{std::move(body), 200, {}};
    route.chunked = true;
    route.stall_after = stall_after;
    routes_[path] = std::move(route);
}

void UpdateServer::serve_trickling(const std::string& path, std::string body, std::chrono::milliseconds pause) {
    std::lock_guard lock(lock_);
    Route route{std::move(body), 200, {}};
    route.chunked = true;
    route.pause = pause;
    routes_[path] = std::move(route);
}

// The library calls this repeatedly, with offset grown by what was written. A body of 200000 bytes
// goes out as three chunks of 65536 and one of 3392; the call at offset 200000 then ends the
// answer. With stall_after 100000 it sends 65536 and 34464, then waits. A stall_after at or past
// the body's size changes nothing.
bool UpdateServer::send_chunk(const std::shared_ptr<const Route>& route, std::size_t offset, httplib::DataSink& sink) {
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    const std::size_t end = std::min(route->body.size(), route->stall_after);
    if (offset < end && route->pause.count() > 0) {
        {
            std::unique_lock lock(lock_);
            // Waits on changed_ instead of sleeping, so the server's end cuts the pause short;
            // false then breaks off the answer.
            if (changed_.wait_for(lock, route->pause, [&] { return ended_.load(); })) return false;
        }
        return sink.write(route->body.data() + offset, 1);
    }
    if (offset < end) {
        return sink.write(route->body.data() + offset, std::min(kChunk, end - offset));
    }
    if (end < route->body.size()) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return ended_.load(); });
        return false;
    }
    sink.done();
    return true;
}

void UpdateServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(lock_);
    // The handler goes by the non-empty location, before it looks at status.
    routes_[path] = Route{{}, 302, location};
}

void UpdateServer::hold(const std::string& path) {
    std::lock_guard lock(lock_);
    held_.insert(path);
}

void UpdateServer::let_go(const std::string& path) {
    {
        std::lock_guard lock(lock_);
        held_.erase(path);
    }
    changed_.notify_all();
}

std::string UpdateServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> UpdateServer::requested() const {
    std::lock_guard lock(lock_);
    return requested_;
}

std::string UpdateServer::user_agent() const {
    std::lock_guard lock(lock_);
    return user_agent_;
}

nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature_file_text) {
    // The signature is the Base64 of the whole signature file's text, its comment lines included.
    // The notes and the date are fixed.
    return {{"version", version},
            {"notes", "Fixes."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", base64(signature_file_text)}}}}}};
}

}  // namespace kelmor::platform::testing
