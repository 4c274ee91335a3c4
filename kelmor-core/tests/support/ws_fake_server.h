// support/ws_fake_server.h — a scripted WebSocket server on 127.0.0.1 for the
// real-time provider services (plain ws:// or wss:// with the test CA).
// It answers by rules (on open, on a text message of a given "type"), can
// refuse the upgrade with an HTTP answer, and records the upgrade request and
// every message and control frame it receives, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::testing {

using std::chrono::milliseconds;

// One step of what the server does when a rule fires; the steps of all
// rules of a connection run one after another, in the order they fired.
struct WsAction {
    enum class Kind { text, binary, ping, pong, close, drop, pause, every, stop_reading };
    Kind kind = Kind::text;
    std::string data;
    milliseconds wait{0};
    std::optional<uint16_t> close_code;

    static WsAction text(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
    static WsAction binary(std::string bytes) { return {Kind::binary, std::move(bytes), {}, {}}; }
    static WsAction ping() { return {Kind::ping, {}, {}, {}}; }
    // An unasked-for pong (a heartbeat).
    static WsAction pong() { return {Kind::pong, {}, {}, {}}; }
    // A Close with code 1000 and the reason.
    static WsAction close(std::string reason) { return close_with(1000, std::move(reason)); }
    static WsAction close_with(uint16_t code, std::string reason) { return {Kind::close, std::move(reason), {}, code}; }
    static WsAction close_without_payload() { return {Kind::close, {}, {}, std::nullopt}; }
    // Ends the TCP connection without a Close.
    static WsAction drop() { return {Kind::drop, {}, {}, {}}; }
    static WsAction pause(milliseconds d) { return {Kind::pause, {}, d, {}}; }
    // From now on sends the text every period until the connection ends.
    static WsAction every(milliseconds period, std::string text) { return {Kind::every, std::move(text), period, {}}; }
    // Reads nothing more after the message that fired this rule (so a Close
    // from the client goes unanswered).
    static WsAction stop_reading() { return {Kind::stop_reading, {}, {}, {}}; }
};

struct WsFrame {
    enum class Kind { text, binary, close, ping, pong };
    Kind kind = Kind::text;
    std::string data;                    // payload, or the reason of a Close
    std::optional<uint16_t> close_code;  // none: a Close without payload
    int connection = 0;

    // The "type" member of a text frame holding a JSON object, else "".
    std::string type() const;
};

struct WsHandshake {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string server_name;                                   // the SNI the client sent (wss:// only)

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class WsFakeServer {
public:
    // other_name: TLS with a certificate of the test CA for another host.
    enum class Tls { off, on, other_name };
    explicit WsFakeServer(Tls tls = Tls::off);
    ~WsFakeServer();
    WsFakeServer(const WsFakeServer&) = delete;
    WsFakeServer& operator=(const WsFakeServer&) = delete;

    uint16_t port() const;
    // "ws://127.0.0.1:PORT" or "wss://…"; with another host name (localhost).
    std::string ws_url(std::string_view host = "127.0.0.1") const;
    // The same address as an HTTP base: "http://127.0.0.1:PORT" or "https://…".
    std::string http_url(std::string_view host = "127.0.0.1") const;

    // Rules, set before a client connects.
    void on_open(std::vector<WsAction> actions);
    void on_message(std::string type, std::vector<WsAction> actions);
    // Answers every upgrade with this HTTP response instead.
    void refuse(uint16_t status, std::string body);
    // Waits this long after reading the upgrade request before answering it.
    void delay_upgrade(milliseconds d);

    std::vector<WsHandshake> handshakes() const;
    std::vector<WsFrame> frames() const;
    // The "type" of every text frame, in order.
    std::vector<std::string> types() const;
    // Waits until at least one connection was accepted and every accepted
    // connection has ended; false when that took longer than `limit`.
    bool wait_until_closed(milliseconds limit) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::testing
