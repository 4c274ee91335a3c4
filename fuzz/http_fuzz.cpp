// A provider's raw HTTP answer (status line, headers, body, chunking, early
// ends) as the real HTTP client reads it, from a loopback server. The first
// byte picks the request and how its answer is read; the rest is sent back
// as it is, then the connection ends. Whatever comes, the call ends in an
// answer or an error, within its cap, and no error gives the key away.
#include "base/text.h"
#include "net/http.h"

#include "loopback_server.h"
#include "shows_key.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kelmor;
using namespace std::chrono_literals;
namespace http = providers::http;

constexpr std::string_view kKey = "sk-FUZZ";
// Small enough for a seed to pass it.
constexpr size_t kSmallCap = 64;

void check(const providers::ProviderError& error) {
    // The server always ends the stream, so a time-out means the client
    // missed that end.
    if (error.kind() == providers::ProviderError::Kind::Timeout) std::abort();
    const std::string shown = error.message();
    // The kind's own words, then at most 300 characters of what was sent.
    if (text::count_code_points(shown) > 400 || fuzzing::shows_key(shown, kKey)) std::abort();
}

struct Client {
    fuzzing::LoopbackServer server;
    http::Http http;

    static http::Http make(uint16_t port) {
        auto made = http::Http::create(
            http::Endpoints::under_root_for_testing("http://127.0.0.1:" + std::to_string(port)),
            http::Http::Options{.connect_timeout = 10s});
        if (!made) std::abort();
        return std::move(*made);
    }
    Client() : http(make(server.port())) {}
};

Client& client() {
    // The engine's thread and the server's listener live as long as the process.
    static Client* c = new Client();
    return *c;
}

// One exchange with the server, and every check of what the client made of it.
void exchange(const uint8_t* data, size_t size) {
    const uint8_t mode = data[0];
    std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    Client& c = client();
    c.server.answer_with([answer](std::string_view) { return answer; });

    const std::string url = c.http.endpoints().mistral + "/chat";
    auto request = (mode & 0x08) ? c.http.post(url).json(json::Json{{"model", "m"}}) : c.http.get(url);
    request.bearer(kKey).timeout(10s);
    const bool small = mode & 0x04;
    if (small) request.answer_limit(kSmallCap);

    auto response = http::send(std::move(request), kKey);
    if (!response) {
        check(response.error());
        return;
    }
    if (response->status() < 200 || response->status() > 299) std::abort();
    (void)response->header("content-type");
    switch (mode & 0x03) {
        case 0: {
            auto body = http::bytes(*response);
            if (!body) check(body.error());
            else if (small && body->size() > kSmallCap) std::abort();
            break;
        }
        case 1: {
            auto parsed = http::json(*response);
            if (!parsed) check(parsed.error());
            break;
        }
        case 2: break;  // dropped unread: the transfer is abandoned
        default: {
            auto body = response->read_body();
            if (!body) check(http::network_error(body.error()));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The answers come from loopback, never through a proxy of the machine.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1) exchange(data, size);
    // The server's threads end with the input: the leak check that may
    // follow it then sees only what the client kept.
    client().server.end_connections();
    return 0;
}
