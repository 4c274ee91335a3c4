/*
 * Drives the WebSocket client against a scripted fake server on the local machine. A typical test
 * sets the server's script first, then connects, reads or sends through the socket, and lastly
 * compares the result with what the server recorded as handshakes and frames. Results carry either
 * a value or a WsError whose kind says how the call failed, so the tests tell a refusal, a
 * time-out, an abort and a plain end of stream apart. A Close from the server is not among the
 * errors: it arrives as a message.
 */
#include "net/websocket.h"

#include "support/matchers.h"
#include "support/test_ca.h"
#include "support/ws_fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmor::providers::websocket {
namespace {

using kelmor::testing::WsAction;
using kelmor::testing::WsFakeServer;
using kelmor::testing::WsFrame;
using std::chrono::milliseconds;

// An upper limit, not a delay: calls that succeed return as soon as they are done. Tests of a
// time-out pass a much shorter Wait of their own.
constexpr Wait kWait{5000};

// The path is appended to the server's URL as it stands, so it has to bring its own leading slash
// and may bring a query.
Request request_to(const WsFakeServer& server, std::string path = "/rt?model=m") {
    return Request{server.ws_url() + path, {{"authorization", "Bearer sk-test"}}};
}

TEST(WebSocket, UpgradeCarriesTheCallersHeadersAndNoUserAgent) {
    WsFakeServer server;
    auto socket = Socket::connect(request_to(server, "/v1/audio?model=x"), kWait);
    ASSERT_OK(socket);
    const auto hs = server.handshakes();
    // Exactly one handshake: the client got through at the first attempt and did not connect
    // twice.
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].method, "GET");
    EXPECT_EQ(hs[0].target, "/v1/audio?model=x");
    EXPECT_EQ(hs[0].header("authorization"), "Bearer sk-test");
    // The port belongs in the Host header because the fake server does not listen on the default
    // port of the scheme.
    EXPECT_EQ(hs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    // No value means that the header was absent, which differs from one sent with an empty value.
    EXPECT_EQ(hs[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(hs[0].header("upgrade"), "websocket");
}

TEST(WebSocket, TextBothWaysAndACloseWithoutPayload) {
    WsFakeServer server;
    server.on_open({WsAction::text(R"({"type":"hello"})")});
    // The answer is keyed by "ping-me", which the client's message below carries as its type. The
    // three frames go out in this order, so the ping has to be dealt with before the binary
    // message can be read.
    server.on_message("ping-me", {WsAction::ping(), WsAction::binary("\x01\x02"), WsAction::text("after")});
    auto socket = Socket::connect(request_to(server), kWait);
    ASSERT_OK(socket);

    auto first = socket->read(kWait);
    ASSERT_OK(first);
    EXPECT_EQ(first->kind, Message::Kind::text);
    EXPECT_EQ(first->data, R"({"type":"hello"})");

    ASSERT_OK(socket->send_text(R"({"type":"ping-me"})", kWait));
    // The ping is answered and skipped; binary messages are handed on.
    auto binary = socket->read(kWait);
    ASSERT_OK(binary);
    EXPECT_EQ(binary->kind, Message::Kind::binary);
    EXPECT_EQ(binary->data, "\x01\x02");
    auto after = socket->read(kWait);
    ASSERT_OK(after);
    EXPECT_EQ(after->data, "after");

    ASSERT_OK(socket->close(kWait));
    // The frames are looked at only after the server has seen the end of the connection; before
    // that, the Close might not be recorded yet.
    ASSERT_TRUE(server.wait_until_closed(kWait));
    const auto frames = server.frames();
    // Text, pong, close. The pong stands second because the ping was answered during a read,
    // before the close was called. The client sent no more than these.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, R"({"type":"ping-me"})");
    EXPECT_EQ(frames[1].kind, WsFrame::Kind::pong);
    EXPECT_EQ(frames[2].kind, WsFrame::Kind::close);
    // The Close went out with an empty payload, so the server finds no code in it, not even 1000.
    EXPECT_EQ(frames[2].close_code, std::nullopt);
}

// Here the server closes, right after the upgrade. The first read then succeeds with a message of
// kind close, whose data is the reason; compare the end of stream without a Close, which is an
// error.
TEST(WebSocket, ServerCloseIsAMessageWithItsReason) {
    struct Case {
        WsAction close;
        // No value for a Close frame without payload. That is not the same as a frame with a code
        // and an empty reason, as 1011 below, though both give an empty text.
        std::optional<uint16_t> code;
        std::string reason;
    };
    const Case cases[] = {
        {WsAction::close("going away now"), 1000, "going away now"},
        {WsAction::close_with(4001, "no such session"), 4001, "no such session"},
        {WsAction::close_with(1011, ""), 1011, ""},
        // Registered, sent by gateways, though once reserved.
        {WsAction::close_with(1014, "Bad Gateway"), 1014, "Bad Gateway"},
        {WsAction::close_without_payload(), std::nullopt, ""},
    };
    // Lives through both rounds. The TLS round needs it before connecting; the plain round makes
    // no use of it.
    kelmor::testing::ScopedTrustTestCa trust;
    for (const auto tls : {WsFakeServer::Tls::off, WsFakeServer::Tls::on}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.reason);
            WsFakeServer server(tls);
            server.on_open({c.close});
            auto socket = Socket::connect(request_to(server), kWait);
            ASSERT_OK(socket);
            auto m = socket->read(kWait);
            ASSERT_OK(m);
            EXPECT_EQ(m->kind, Message::Kind::close);
            EXPECT_EQ(m->close_code, c.code);
            EXPECT_EQ(m->data, c.reason);
        }
    }
}

TEST(WebSocket, EndOfStreamWithoutClose) {
    WsFakeServer server;
    server.on_open({WsAction::drop()});
    auto socket = Socket::connect(request_to(server), kWait);
    ASSERT_OK(socket);
    auto m = socket->read(kWait);
    ASSERT_FALSE(m);
    // The stream ended without the closing handshake, so the reader learns that messages may be
    // missing rather than getting a Close message.
    EXPECT_EQ(m.error().kind(), WsError::Kind::ended);
}

TEST(WebSocket, RefusedUpgradeKeepsStatusAndBody) {
    WsFakeServer server;
    // An HTTP answer in place of the upgrade. The body must come back byte for byte, so that a
    // caller can take the provider's own message out of the JSON.
    server.refuse(429, R"({"error":{"message":"slow down"}})");
    auto socket = Socket::connect(request_to(server), kWait);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind(), WsError::Kind::refused);
    EXPECT_EQ(socket.error().status(), 429);
    EXPECT_EQ(socket.error().body(), R"({"error":{"message":"slow down"}})");
}

// The rows cover a wrong or missing scheme, an empty host, user info, a space, a fragment, a
// non-ASCII host and broken brackets. Among the ports, 0 and 65536 lie just outside the range 1 to
// 65535, and an empty port or one with a letter is refused as well.
TEST(WebSocket, AddressesTheClientRefuses) {
    const char* cases[] = {
        "https://127.0.0.1/x", "127.0.0.1:80", "ws://",           "ws://:80/",    "ws://h:0/",
        "ws://h:65536/",       "ws://h:/",     "ws://h:8x/",      "ws://user@h/", "ws://h/a b",
        "ws://h/#frag",        "ws://[::1/",   "ws://h\xc3\xa9/", "ws://[zz]/",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        auto socket = Socket::connect(Request{url, {}}, kWait);
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().kind(), WsError::Kind::bad_address);
    }
}

// A line feed or carriage return would end the header line early and let the rest of the value
// pass as another header. DEL and other control characters are refused likewise.
TEST(WebSocket, BadHeaderValueSendsNothing) {
    WsFakeServer server;
    for (const char* value : {"Bearer a\nb", "Bearer a\rb", "Bearer \x7f", "Bearer \x01"}) {
        SCOPED_TRACE(value);
        auto socket = Socket::connect(Request{server.ws_url(), {{"authorization", value}}}, kWait);
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().kind(), WsError::Kind::bad_header);
    }
    // One server stands for the four rounds, so this single check covers them together: the values
    // were refused before an upgrade was sent.
    EXPECT_TRUE(server.handshakes().empty());
}

TEST(WebSocket, WaitsAreBounded) {
    WsFakeServer server;
    // Far beyond the limit, however a loaded machine stretches it.
    server.delay_upgrade(std::chrono::minutes(10));
    // The limit covers the upgrade too, not only the making of the TCP connection.
    auto slow = Socket::connect(request_to(server), Wait(200));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), WsError::Kind::timeout);

    // A second server, because the first still holds back its upgrades.
    WsFakeServer quiet;
    auto socket = Socket::connect(request_to(quiet), kWait);
    ASSERT_OK(socket);
    // The quiet server never sends: only the limit ends the read.
    auto m = socket->read(Wait(150));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), WsError::Kind::timeout);
    // A time-out ends the connection.
    EXPECT_FALSE(socket->send_text("x", kWait));
}

TEST(WebSocket, IdleReadsAreRestartedByPingsAndPongs) {
    // Three silences of 1.2 s, 3.6 s in all: too long for one 2 s wait, not
    // for 2 s between frames.
    const std::vector<WsAction> script = {WsAction::pause(milliseconds(1200)), WsAction::ping(),
                                          WsAction::pause(milliseconds(1200)), WsAction::pong(),
                                          WsAction::pause(milliseconds(1200)), WsAction::text("late")};
    WsFakeServer server;
    server.on_open(script);
    auto idle = Socket::connect(request_to(server), kWait);
    ASSERT_OK(idle);
    // The limit counts from the latest frame. The ping at 1.2 s and the pong at 2.4 s each start a
    // new 2 s, so the text at 3.6 s still comes in time. Neither control frame is returned to the
    // caller.
    auto m = idle->read_idle(Wait(2000));
    ASSERT_OK(m);
    EXPECT_EQ(m->data, "late");

    WsFakeServer other;
    other.on_open(script);
    auto plain = Socket::connect(request_to(other), kWait);
    ASSERT_OK(plain);
    // One limit for the whole read: the ping at 1.2 s is handled but buys no time, so the read
    // gives up at 2 s, before the pong.
    auto timed_out = plain->read(Wait(2000));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), WsError::Kind::timeout);
}

TEST(WebSocket, AHangingNameLookupEndsAtTheConnectLimit) {
    WsFakeServer server;
    // A lookup that hangs until the test lets it go (or, at the latest, for
    // far longer than the connect limit).
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        bool finished = false;
    };
    // Shared with the lookup, which captures it by value: the lookup may still be running after
    // the connect has returned, and must not be left with a dangling gate.
    auto gate = std::make_shared<Gate>();
    Request request = request_to(server);
    // A name instead of a literal address, so that there is something to look up.
    request.url = server.ws_url("localhost") + "/rt";
    request.lookup_for_testing = [gate](const std::string& host) -> Result<std::vector<std::string>, std::string> {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
        gate->finished = true;
        gate->cv.notify_all();
        if (host != "localhost") return unexpected(std::string("unexpected host ") + host);
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto hung = Socket::connect(request, Wait(200));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind(), WsError::Kind::timeout);
    {
        // Still running: the connect did not wait for it.
        std::unique_lock lock(gate->mutex);
        // Checked under the gate's mutex, and before the gate is opened, so the lookup cannot slip
        // past between the two.
        EXPECT_FALSE(gate->finished);
        // Stays open from here on: the second connect uses the same request, and its lookup passes
        // the gate without waiting.
        gate->open = true;
        gate->cv.notify_all();
        // It finishes in the background, into nothing.
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->finished; }));
    }
    // The address that came too late must not lead to a connection.
    EXPECT_TRUE(server.handshakes().empty());

    // A lookup that answers in time: connected by name, the Host header keeps it.
    auto socket = Socket::connect(request, kWait);
    ASSERT_OK(socket);
    const auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].header("host"), "localhost:" + std::to_string(server.port()));
}

TEST(WebSocket, AbortEndsAPendingReadAndSendsNothingMore) {
    WsFakeServer server;
    auto socket = Socket::connect(request_to(server), kWait);
    ASSERT_OK(socket);
    // Taken before the thread starts, so the thread works with this handle and leaves the socket
    // itself to the reading thread.
    auto aborter = socket->aborter();
    std::thread later([&] {
        // Gives the read below time to be pending when the abort comes.
        std::this_thread::sleep_for(milliseconds(50));
        aborter.abort();
    });
    // No limit at all, so nothing but the abort can end this read.
    auto m = socket->read(std::nullopt);
    // Joined ahead of the assertions: one that failed would leave the test, and destroying a
    // thread that is still joinable terminates the program.
    later.join();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), WsError::Kind::aborted);
    // The abort lasts: later calls report it too, instead of a general failure.
    auto sent = socket->send_text("late", kWait);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), WsError::Kind::aborted);
    ASSERT_TRUE(server.wait_until_closed(kWait));
    // Not even a Close frame went out, unlike an orderly close.
    EXPECT_TRUE(server.frames().empty());
}

TEST(WebSocket, ReadIntoDeliversEveryMessageThenTheEnd) {
    WsFakeServer server;
    server.on_open({WsAction::text("a"), WsAction::text("b"), WsAction::close("bye")});
    auto socket = Socket::connect(request_to(server), kWait);
    ASSERT_OK(socket);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    bool closed = false;
    // The callback takes the place of calls to read. It may run on another thread, so the mutex
    // guards both the list and the flag. An error sets no flag, and the wait below would then run
    // out.
    socket->read_into([&](Result<Message, WsError> r) {
        std::lock_guard lock(m);
        if (r && r->kind == Message::Kind::close) {
            closed = true;
            seen.push_back("close:" + r->data);
        } else if (r) {
            seen.push_back(r->data);
        }
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate also covers a Close that was delivered before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return closed; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "close:bye"}));
}

TEST(WebSocket, SecureConnectionWithTheTestCa) {
    WsFakeServer server(WsFakeServer::Tls::on);
    server.on_open({WsAction::text("secure")});
    kelmor::testing::ScopedTrustTestCa trust;
    struct Case {
        std::string host;
        std::string sni;  // names only; a literal address is never sent
    };
    for (const Case& c : {Case{"127.0.0.1", ""}, Case{"localhost", "localhost"}}) {
        SCOPED_TRACE(c.host);
        Request request{server.ws_url(c.host) + "/", {}};
        // A name is looked up here, so that a machine whose hosts file lacks
        // "localhost" (a bare root) checks the name's handshake too.
        request.lookup_for_testing = [](const std::string& host) -> Result<std::vector<std::string>, std::string> {
            if (host != "localhost") return unexpected(std::string("unexpected host ") + host);
            return std::vector<std::string>{"127.0.0.1"};
        };
        auto socket = Socket::connect(request, kWait);
        ASSERT_OK(socket);
        auto m = socket->read(kWait);
        ASSERT_OK(m);
        EXPECT_EQ(m->data, "secure");
        // The server is shared by both rounds, so the last handshake is the one of this round.
        EXPECT_EQ(server.handshakes().back().server_name, c.sni);
    }
}

// The order matters: the first connect has to come before the test CA is trusted. With the CA
// trusted, the second can only fail because the certificate is for another name.
TEST(WebSocket, SecureConnectionFailsWithoutTrustOrForAnotherName) {
    WsFakeServer untrusted(WsFakeServer::Tls::on);
    auto a = Socket::connect(Request{untrusted.ws_url() + "/", {}}, kWait);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), WsError::Kind::failed);
    EXPECT_NE(a.error().message().find("certificate verify failed"), std::string::npos) << a.error().message();

    kelmor::testing::ScopedTrustTestCa trust;
    WsFakeServer other(WsFakeServer::Tls::other_name);
    auto b = Socket::connect(Request{other.ws_url() + "/", {}}, kWait);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message().find("certificate verify failed"), std::string::npos) << b.error().message();
    // Verification failed before the upgrade was sent, so the request and its headers never
    // reached either server.
    EXPECT_TRUE(untrusted.handshakes().empty());
    EXPECT_TRUE(other.handshakes().empty());
}

}  // namespace
}  // namespace kelmor::providers::websocket
