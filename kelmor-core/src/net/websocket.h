// net/websocket.h — the WebSocket client of the real-time provider services
// (ws:// and wss:// over Boost.Beast and OpenSSL).
// Guarantees: TLS verifies the peer against the system's certificates (or
// SSL_CERT_FILE), sends SNI and checks the host name; the upgrade carries
// only the caller's headers beside the standard ones (no User-Agent); every
// wait is bounded by the caller; one reader and one writer may work at once,
// from different threads; a failed connection is never reused.
// Not here: what the messages mean and how failures become ProviderError
// (dictation/live.h, the read-aloud client).
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::providers::websocket {

class WsError {
public:
    enum class Kind {
        bad_address,  // the address is not a ws:// or wss:// address the client can use
        bad_header,   // a header value holds a control character
        timeout,      // the wait given to the call passed; the connection is gone
        refused,      // the server answered the upgrade with an HTTP response
        ended,        // the stream ended without a Close message
        aborted,      // abort() was called
        too_large,    // a message was longer than the request's limit; the connection is gone
        failed,       // any other transport, TLS or protocol failure
    };

    static WsError bad_address(std::string text) { return {Kind::bad_address, std::move(text)}; }
    static WsError bad_header(std::string name) { return {Kind::bad_header, "invalid header value: " + name}; }
    static WsError timeout() { return {Kind::timeout, "timed out"}; }
    static WsError refused(uint16_t status, std::string body);
    static WsError ended() { return {Kind::ended, "the connection ended"}; }
    static WsError aborted() { return {Kind::aborted, "the connection was abandoned"}; }
    static WsError failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static WsError too_large(size_t limit) {
        return {Kind::too_large, "a message was larger than " + std::to_string(limit) + " bytes"};
    }

    Kind kind() const { return kind_; }
    // The client's description of the failure.
    const std::string& message() const { return text_; }
    // For refused: the status of the HTTP answer and its body (raw bytes).
    uint16_t status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    WsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    uint16_t status_ = 0;
    std::string body_;
};

struct Message {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    // The payload of a text or binary message, or the reason of a Close.
    std::string data;
    // For close: the status code it carried; none for a Close without payload.
    std::optional<uint16_t> close_code;
};

// The numeric addresses of a host, or the failure's text. A lookup blocks
// and cannot be cancelled, so connect runs it on a thread of its own and
// stops waiting for it at the deadline.
// The most bytes one incoming message may hold unless a request says more:
// far beyond any event, so only a faulty or hostile peer reaches it.
inline constexpr size_t kEventMessageLimit = size_t{1} << 20;

using Lookup = std::function<Result<std::vector<std::string>, std::string>(const std::string& host)>;

struct Request {
    std::string url;
    // Sent as given, after the standard upgrade headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // A longer incoming message fails the read with too_large.
    size_t message_limit = kEventMessageLimit;
    // Empty: the system's resolver.
    Lookup lookup_for_testing = {};
};

using Wait = std::chrono::milliseconds;

// A provider's HTTP base address as the base of its WebSocket addresses:
// every trailing "/" removed, then "https://" becomes "wss://" and "http://"
// "ws://" (exact, case-sensitive); any other address is left as it is.
std::string websocket_base(std::string_view base);

// An open WebSocket connection. Dropping it drops the connection without a
// Close message. Every call may be made from any thread, but at most one
// read and one write (send or close) at a time.
class Socket {
public:
    struct Impl;

    // Resolves, connects, negotiates TLS for wss:// and upgrades, all within
    // `wait` (a lookup still running then finishes in the background). The
    // answer to a successful upgrade is discarded.
    static Result<Socket, WsError> connect(const Request& request, Wait wait);

    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    // The next text, binary or Close message, waiting at most `wait` (none:
    // without limit). Pings and pongs are answered and skipped. After a Close
    // or any error, nothing more can be read.
    Result<Message, WsError> read(std::optional<Wait> wait);
    // As read, but `idle` bounds the silence: every ping or pong that
    // arrives starts the wait afresh.
    Result<Message, WsError> read_idle(Wait idle);
    // Reading in the background instead of read(): every message, and then
    // the Close or the error that ends the stream, goes to `sink` on the
    // connection's own thread. The sink must not block or drop the socket.
    void read_into(std::function<void(Result<Message, WsError>)> sink);

    // One text message, waiting at most `wait` (none: without limit).
    Result<void, WsError> send_text(std::string_view text, std::optional<Wait> wait);
    // A Close message without payload; waits for the server's answering
    // Close (or the end of the connection) at most `wait`.
    Result<void, WsError> close(std::optional<Wait> wait);

    // Ends the connection at once, from any thread: pending and later calls
    // fail with aborted, and nothing more is sent.
    class Aborter {
    public:
        void abort() const;

    private:
        friend class Socket;
        std::weak_ptr<Impl> impl_;
    };
    Aborter aborter() const;
    void abort() { aborter().abort(); }

private:
    explicit Socket(std::shared_ptr<Impl> impl);
    Result<Message, WsError> read_message(std::optional<Wait> wait, bool control_restarts);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelmor::providers::websocket
