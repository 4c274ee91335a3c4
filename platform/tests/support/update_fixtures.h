// update_fixtures.h — what updater tests need: minisign keys and signatures
// made by the minisign tool itself, and a loopback HTTPS server (the test CA's
// certificate) that serves a manifest and a release and records what was asked.
#pragma once

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class DataSink;
class SSLServer;
}  // namespace httplib

namespace kelmor::platform::testing {

std::string base64(std::string_view bytes);

// A key pair the minisign tool made, without a password, in a folder of its own.
class MinisignKey {
public:
    MinisignKey();
    const std::string& public_key_text() const { return public_text_; }
    // The configuration's form: the Base64 of the public-key file's text.
    std::string public_key_base64() const { return base64(public_text_); }
    // The secret key's file, for a tool that signs by itself.
    std::filesystem::path secret_key_file() const { return dir_ / "key.sec"; }
    enum class Format { prehashed, legacy };
    // The .minisig file's text for the bytes, as the tool writes it.
    std::string sign(std::string_view data, std::string_view trusted_comment, Format format = Format::prehashed) const;

private:
    kelmor::testing::TempDir dir_;
    std::string public_text_;
};

// A loopback HTTPS server with the test CA's server certificate.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    void serve(const std::string& path, std::string body, int status = 200);
    // The body in chunks, with no length. With stall_after, the body stops
    // after that many bytes until the server ends.
    void serve_chunked(const std::string& path, std::string body, std::size_t stall_after = std::string::npos);
    // The body one byte at a time, each after the pause (or at once when the
    // server ends), with no length.
    void serve_trickling(const std::string& path, std::string body, std::chrono::milliseconds pause);
    void redirect(const std::string& path, const std::string& location);
    // Requests of the path wait for let_go (or the server's end) before they
    // are answered.
    void hold(const std::string& path);
    void let_go(const std::string& path);
    std::string url(std::string_view path) const;
    // The paths asked for, in order.
    std::vector<std::string> requested() const;
    // The User-Agent of the last request.
    std::string user_agent() const;

private:
    struct Route {
        std::string body;
        int status = 200;
        std::string location;
        bool chunked = false;
        std::size_t stall_after = std::string::npos;
        std::chrono::milliseconds pause{0};  // between the bytes of a trickling body
    };
    // Writes body from offset, in chunks; false once it stalls.
    bool send_chunk(const std::shared_ptr<const Route>& route, std::size_t offset, httplib::DataSink& sink);
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requested_;
    std::set<std::string> held_;
    std::condition_variable changed_;
    std::string user_agent_;
};

// A manifest in the updater's format with one linux-x86_64 release.
nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature_file_text);

}  // namespace kelmor::platform::testing
