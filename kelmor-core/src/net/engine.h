// net/engine.h — the libcurl engine behind Http: one multi handle
// driven by its own thread, so connections are pooled and reused across all
// requests, and a waiting caller can give up on a transfer at any moment.
// Internal to the HTTP layer; nothing outside net/http.cpp uses it.
#pragma once

#include "base/result.h"
#include "base/runtime.h"
#include "net/body.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelmor::providers::http::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A failure of the client itself: no connection, TLS, a time-out, an
// interrupted body, a request it refused to send.
struct Failure {
    bool timed_out = false;
    bool cancelled = false;
    std::string text;
};

struct Outgoing {
    bool post = false;
    std::string url;
    HeaderList headers;
    Body body;
    std::optional<std::chrono::milliseconds> timeout;
    // The most a body may hold: a 2xx answer's, and any other status's.
    size_t answer_limit = 0;
    size_t error_limit = 0;
};

// One request in flight. The engine thread fills it; callers wait on it.
class Transfer {
public:
    enum class Stage { head, done, cancelled };

    // Until the response head (status and headers) or the end is there.
    Stage wait_head(const runtime::CancelToken& cancel);
    // Until the whole body is there or the transfer failed.
    Stage wait_done(const runtime::CancelToken& cancel);

    // Valid once wait_head returned head or done.
    uint16_t status() const { return status_; }
    const HeaderList& headers() const { return headers_; }
    // Valid once wait_done returned done.
    const std::optional<Failure>& failure() const { return failure_; }
    std::string take_body() { return std::move(body_); }

private:
    friend class Engine;
    Stage wait(const runtime::CancelToken& cancel, bool whole);
    static size_t on_header(char* data, size_t size, size_t n, void* self);
    static size_t on_body(char* data, size_t size, size_t n, void* self);
    // A body that borrows bytes is read out piece by piece as curl sends it.
    static size_t on_read(char* data, size_t size, size_t n, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);

    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    Body request_body_;
    size_t request_read_ = 0;  // engine thread only
    char error_[CURL_ERROR_SIZE] = {};
    size_t answer_limit_ = 0;
    size_t error_limit_ = 0;
    bool too_large_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool head_done_ = false;
    bool done_ = false;
    uint16_t status_ = 0;
    HeaderList headers_;
    std::string body_;
    std::optional<Failure> failure_;
};

class Engine {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout;
        std::string ca_file;
    };
    static Result<std::shared_ptr<Engine>, std::string> create(Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Result<std::shared_ptr<Transfer>, std::string> start(Outgoing request);
    // Stops a transfer that is still running and frees its handle.
    void abandon(const std::shared_ptr<Transfer>& transfer);

private:
    explicit Engine(Options options);
    // Sets up libcurl and starts the transfer thread unless done: an error's text.
    std::optional<std::string> set_up();
    void run();
    // why: the text of a failure the engine itself caused.
    void finish(CURL* easy, CURLcode code, const char* why = nullptr);

    Options options_;
    CURLM* multi_ = nullptr;  // set once, under mutex_, before any transfer exists
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> to_add_;
    std::vector<std::shared_ptr<Transfer>> to_remove_;
    bool stopping_ = false;
    // Owned by the engine thread only.
    std::vector<std::shared_ptr<Transfer>> active_;
    std::thread thread_;
};

}  // namespace kelmor::providers::http::detail
