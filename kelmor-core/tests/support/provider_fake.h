// support/provider_fake.h — a loopback HTTP(S) server that stands in for every
// provider service: it records each request exactly (method, target, headers,
// raw body, multipart parts in wire order) and answers from a script or a
// function of the request, with a status, a delay or a body cut off midway.
// Each service lives under its own prefix (Endpoints::under_root_for_testing);
// requests outside those prefixes are answered 404 and not recorded.
#pragma once

#include "net/http.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kelmor::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakePart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    FakeHeaders headers;  // the part's own header lines, in order
    std::string data;
};

struct FakeRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;
    std::string query;
    FakeHeaders headers;  // sorted by name (the server keeps no wire order)
    std::string body;     // the exact bytes received
    // For multipart/form-data: the parts in wire order; a body that is not
    // well-formed leaves them empty and says why in multipart_error.
    std::vector<FakePart> parts;
    std::string multipart_error;
    int remote_port = 0;  // equal ports mean one reused connection
    // The client's own limit of the whole exchange, as the client from
    // ProviderFake::http() reports it (a server cannot see it otherwise).
    std::optional<std::chrono::milliseconds> time_limit;
    // The headers the request was given, in the order it was given them
    // (without what the client adds itself, such as the User-Agent).
    FakeHeaders client_headers;

    std::optional<std::string> header(std::string_view name) const;
    size_t header_count(std::string_view name) const;
    // (name, data) of every part, in wire order.
    std::vector<std::pair<std::string, std::string>> fields() const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    FakeHeaders headers;
    std::chrono::milliseconds delay{0};
    // Send only this many bytes of the body (announcing all), then close,
    // or with hold keep the connection open until the fake stops.
    std::optional<size_t> cut_after;
    bool hold = false;

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(std::string body, int status = 200);
};

class ProviderFake {
public:
    enum class Tls { off, on };

    explicit ProviderFake(Tls tls = Tls::off);
    ~ProviderFake();
    ProviderFake(const ProviderFake&) = delete;
    ProviderFake& operator=(const ProviderFake&) = delete;

    // Scripted replies are used in order; when none is left the answer
    // function decides; without one the fake answers 404.
    void reply(FakeReply r);
    void answer(std::function<FakeReply(const FakeRequest&)> f);

    std::vector<FakeRequest> requests() const;
    FakeRequest request(size_t i) const;
    size_t request_count() const;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with Tls::on).
    std::string root() const;
    providers::http::Endpoints endpoints() const;
    // A client for these endpoints (trusting the test CA with Tls::on) that
    // tells the fake each request's time limit; it must not outlive the fake.
    providers::Http http(std::chrono::milliseconds connect_timeout = std::chrono::seconds(15));

    // The test CA that issued the fake's certificate (made once per process).
    static const std::string& ca_file();

private:
    void handle(const FakeRequest& request, FakeReply& out);

    Tls tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<FakeRequest> requests_;
    // What the client knows of requests it has sent and the server has not
    // yet seen, under their method and target.
    struct Sent {
        std::string seen;
        std::optional<std::chrono::milliseconds> time_limit;
        FakeHeaders headers;
    };
    std::deque<Sent> sent_;
    std::deque<FakeReply> script_;
    std::function<FakeReply(const FakeRequest&)> answer_;
};

// Splits a multipart/form-data body; an error text when it is malformed.
Result<std::vector<FakePart>, std::string> parse_multipart(std::string_view body, std::string_view content_type);

}  // namespace kelmor::testing
