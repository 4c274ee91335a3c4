// A real-time service's raw answer to the WebSocket upgrade and the frames
// after it, as the real client reads them, from a loopback server. The first
// byte picks what the client does; the rest is sent back as it is (with
// "@ACCEPT@" replaced by the Sec-WebSocket-Accept value the client's key
// asks for, so that an upgrade can succeed), then the connection ends.
// Whatever comes, every call ends in a message or an error, and a refused
// upgrade's or a failure's text, mapped as the services map it, never gives
// the key away.
#include "base/base64.h"
#include "base/text.h"
#include "net/http.h"
#include "net/websocket.h"

#include "loopback_server.h"
#include "shows_key.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kelmor;
using namespace std::chrono_literals;
namespace ws = providers::websocket;

constexpr std::string_view kKey = "sk-FUZZ";
constexpr std::string_view kAcceptMark = "@ACCEPT@";
// Bounds a client whose server went quiet; the server always ends the stream.
constexpr ws::Wait kWait = 10s;
// At most this many messages are read from one input.
constexpr int kReads = 32;

// The value of the request head's Sec-WebSocket-Key header.
std::string client_key(std::string_view head) {
    const std::string lower = text::to_lower_full(head);
    constexpr std::string_view kName = "\r\nsec-websocket-key:";
    const size_t at = lower.find(kName);
    if (at == std::string::npos) return {};
    const size_t from = at + kName.size();
    return std::string(text::trim(head.substr(from, head.find("\r\n", from) - from)));
}

std::string accept_for(std::string_view key) {
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1) std::abort();
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void check_shown(std::string_view shown) {
    if (fuzzing::shows_key(shown, kKey)) std::abort();
}

// The server always ends the stream, so a time-out means the client missed
// that end.
void check(const ws::WsError& error) {
    if (error.kind() == ws::WsError::Kind::timeout) std::abort();
    check_shown(providers::http::mask_key(error.message(), kKey));
}

struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<ws::WsError> error;
};

fuzzing::LoopbackServer& server() {
    // Its listener lives as long as the process.
    static auto* s = new fuzzing::LoopbackServer();
    return *s;
}

// One exchange with the server, and every check of what the client made of it.
void exchange(const uint8_t* data, size_t size) {
    const uint8_t mode = data[0];
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    server().answer_with([answer](std::string_view head) {
        const std::string accept = accept_for(client_key(head));
        std::string out;
        size_t from = 0;
        for (size_t at; (at = answer.find(kAcceptMark, from)) != std::string::npos; from = at + kAcceptMark.size())
            out.append(answer, from, at - from).append(accept);
        return out.append(answer, from);
    });

    ws::Request request{"ws://127.0.0.1:" + std::to_string(server().port()) + "/v1/realtime?model=m",
                        {{"authorization", "Bearer " + std::string(kKey)}}};
    if (mode & 0x08) request.message_limit = 64;
    auto socket = ws::Socket::connect(request, kWait);
    if (!socket) {
        const ws::WsError& error = socket.error();
        if (error.kind() == ws::WsError::Kind::refused) {
            const auto mapped = providers::http::status_error(error.status(), text::decode_utf8_lossy(error.body()),
                                                              kKey);
            check_shown(mapped.message());
        } else {
            check(error);
        }
        return;
    }
    if (mode & 0x01) {
        if (auto sent = socket->send_text(R"({"type":"session.update"})", kWait); !sent) check(sent.error());
    }
    if (mode & 0x10) {
        // In the background, as real-time speech reads: until the stream ends.
        auto ended = std::make_shared<Ended>();
        socket->read_into([ended](Result<ws::Message, ws::WsError> message) {
            if (message && message->kind != ws::Message::Kind::close) return;
            std::lock_guard lock(ended->mutex);
            if (!message) ended->error = message.error();
            ended->done = true;
            ended->cv.notify_all();
        });
        std::unique_lock lock(ended->mutex);
        if (!ended->cv.wait_for(lock, kWait, [&] { return ended->done; })) std::abort();
        if (ended->error) check(*ended->error);
    } else {
        for (int i = 0; i < kReads; ++i) {
            auto message = (mode & 0x02) ? socket->read_idle(kWait) : socket->read(kWait);
            if (!message) {
                check(message.error());
                break;
            }
            if (message->kind == ws::Message::Kind::close) break;
        }
    }
    if (mode & 0x04) {
        if (auto closed = socket->close(kWait); !closed) check(closed.error());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1) exchange(data, size);
    // The server's threads end with the input: the leak check that may
    // follow it then sees only what the client kept.
    server().end_connections();
    return 0;
}
