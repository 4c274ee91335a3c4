// The fake's only translation unit with Beast in it (it compiles slowly).
#include "support/ws_fake_server.h"

#include "support/test_ca.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kelmor::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Runs a scripted WebSocket endpoint on one background thread, while tests set rules and read
// records from their own threads under a shared mutex. Each accepted socket becomes a session that
// does the optional TLS handshake, reads the upgrade request, waits out the delay, and then
// refuses or upgrades. An upgraded session reads messages in a loop and runs the steps of matching
// rules through one queue. Pending handlers own their session, so it is destroyed, and counted as
// ended, once nothing is left to wait for. The server's destructor relies on this: it closes every
// socket and joins the thread.
std::string WsFrame::type() const {
    if (kind != Kind::text) return {};
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // yields "".
    const auto j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object()) return {};
    const auto it = j.find("type");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> WsHandshake::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

namespace {
// Lets the server keep and end plain and TLS sessions, which are different template instances,
// through one pointer type.
struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void finish() = 0;
};
}  // namespace

struct WsFakeServer::Impl {
    // Run by one thread only, so handlers never overlap and session members need no lock.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // Empty for a plain server; its presence picks the session type and the URL scheme.
    std::optional<ssl::context> tls;
    std::thread thread;

    // Guards the rules, the records and the two counters below, which test threads share with the
    // server's thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WsAction> open_rule;
    std::map<std::string, std::vector<WsAction>> message_rules;
    std::optional<std::pair<uint16_t, std::string>> refusal;
    milliseconds upgrade_delay{0};
    std::vector<WsHandshake> handshakes;
    std::vector<WsFrame> frames;
    // Also the source of connection ids, so the first connection is 1.
    int accepted = 0;
    int ended = 0;
    // Touched on the server's thread only.
    std::vector<std::weak_ptr<SessionBase>> sessions;
    // Owns sessions that stopped reading and may have no pending handler. They count as open until
    // the server is destroyed.
    std::vector<std::shared_ptr<SessionBase>> held;
    bool stopping = false;

    // Takes the mutex itself, so a caller must not hold it.
    void record(WsFrame f) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
        changed.notify_all();
    }

    void accept();

    // Keeps only a weak reference, so the list does not delay a session's end.
    template <typename S>
    void start(std::shared_ptr<S> session) {
        sessions.push_back(session);
        session->start();
    }
};

namespace {

// One connection; Next is the layer under the WebSocket, a TCP socket or a TLS stream over one.
// Each asynchronous handler holds a shared pointer to the session, and that is what keeps it alive
// between steps.
template <typename Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
public:
    Session(WsFakeServer::Impl& server, int id, tcp::socket socket)
        : server_(server), id_(id), stream_(make_stream(server, std::move(socket))), timer_(server.ioc) {}

    // Locks the mutex, so the last reference to a session must never be dropped while that mutex
    // is held.
    ~Session() {
        std::lock_guard lock(server_.mutex);
        ++server_.ended;
        server_.changed.notify_all();
    }

    void start() {
        auto self = this->shared_from_this();
        if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
            stream_.next_layer().async_handshake(ssl::stream_base::server, [self](error_code ec) {
                // A failed TLS handshake releases the session here: the connection counts as
                // accepted and ended, but no WsHandshake is recorded.
                if (ec) return;
                const char* name = SSL_get_servername(self->stream_.next_layer().native_handle(),
                                                      TLSEXT_NAMETYPE_host_name);
                if (name) self->server_name_ = name;
                self->read_request();
            });
        } else {
            read_request();
        }
    }

private:
    // Static because it runs in the constructor's initializer list, before the stream exists.
    static ws::stream<Next> make_stream(WsFakeServer::Impl& server, tcp::socket socket) {
        if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
            return ws::stream<Next>(std::move(socket), *server.tls);
        } else {
            return ws::stream<Next>(std::move(socket));
        }
    }

    void read_request() {
        auto self = this->shared_from_this();
        // Read as plain HTTP below the WebSocket layer, so the request can be recorded and refused
        // before any upgrade.
        http::async_read(stream_.next_layer(), buffer_, request_, [self](error_code ec, size_t) {
            if (ec) return;
            self->got_request();
        });
    }

    void got_request() {
        WsHandshake h;
        h.method = std::string(request_.method_string());
        h.target = std::string(request_.target());
        for (const auto& field : request_) h.headers.emplace_back(field.name_string(), field.value());
        h.server_name = server_name_;
        std::optional<std::pair<uint16_t, std::string>> refusal;
        milliseconds delay{0};
        {
            // The request is published before the delay starts, so a test can see it while the
            // client still waits. Refusal and delay are fixed at this moment; later changes affect
            // later requests only.
            std::lock_guard lock(server_.mutex);
            server_.handshakes.push_back(std::move(h));
            refusal = server_.refusal;
            delay = server_.upgrade_delay;
            server_.changed.notify_all();
        }
        auto self = this->shared_from_this();
        timer_.expires_after(delay);
        timer_.async_wait([self, refusal](error_code ec) {
            if (ec) return;
            if (refusal) self->refuse(refusal->first, refusal->second);
            else self->upgrade();
        });
    }

    void refuse(uint16_t status, const std::string& body) {
        // Shared with the write handler, because the response must outlive the asynchronous write.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                       request_.version());
        res->set(http::field::content_type, "application/json");
        res->body() = body;
        res->prepare_payload();
        auto self = this->shared_from_this();
        http::async_write(stream_.next_layer(), *res, [self, res](error_code, size_t) {
            error_code ignored;
            beast::get_lowest_layer(self->stream_).shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    void upgrade() {
        // Captures a plain pointer: the stream is a member, so a shared one would make the session
        // own itself and never end.
        stream_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
            if (kind == ws::frame_type::close) return;  // recorded when the read ends
            WsFrame f;
            f.kind = kind == ws::frame_type::ping ? WsFrame::Kind::ping : WsFrame::Kind::pong;
            f.data = std::string(payload);
            f.connection = id_;
            server_.record(std::move(f));
        });
        auto self = this->shared_from_this();
        stream_.async_accept(request_, [self](error_code ec) {
            if (ec) return;
            self->open_ = true;
            std::vector<WsAction> actions;
            {
                // Copied, not moved, since the same rule serves every connection.
                std::lock_guard lock(self->server_.mutex);
                actions = self->server_.open_rule;
            }
            self->enqueue(std::move(actions));
            self->read();
        });
    }

    void read() {
        auto self = this->shared_from_this();
        // A read appends to the buffer, so without this a message would begin with the one before
        // it.
        buffer_.clear();
        stream_.async_read(buffer_, [self](error_code ec, size_t) {
            if (ec == ws::error::closed) {
                WsFrame f;
                f.kind = WsFrame::Kind::close;
                const auto& reason = self->stream_.reason();
                // A Close without payload reports the code "none", which leaves close_code empty.
                if (reason.code != ws::close_code::none) f.close_code = reason.code;
                f.data = std::string(reason.reason.data(), reason.reason.size());
                f.connection = self->id_;
                self->server_.record(std::move(f));
            }
            if (ec) return self->finish();
            WsFrame f;
            f.kind = self->stream_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
            f.data = beast::buffers_to_string(self->buffer_.data());
            f.connection = self->id_;
            // Taken before the frame is moved into the record. It is "" for binary frames and for
            // text without a type, so a rule registered under "" answers those.
            const std::string type = f.type();
            self->server_.record(std::move(f));
            std::vector<WsAction> actions;
            {
                std::lock_guard lock(self->server_.mutex);
                const auto it = self->server_.message_rules.find(type);
                if (it != self->server_.message_rules.end()) actions = it->second;
            }
            // Looks at the whole list before it is moved away, so reading stops at once even if
            // the step comes last: with {text, pause, stop_reading} nothing is read during the
            // pause.
            const bool go_on = std::none_of(actions.begin(), actions.end(),
                                            [](const WsAction& a) { return a.kind == WsAction::Kind::stop_reading; });
            self->enqueue(std::move(actions));
            if (go_on) self->read();
            else self->server_.held.push_back(self);  // no read keeps it alive
        });
    }

    void enqueue(std::vector<WsAction> actions) {
        for (auto& a : actions) queue_.push_back(std::move(a));
        // Starts the chain only when it is idle. A running chain picks the new steps up itself,
        // which keeps writes from overlapping, as Beast requires.
        if (!busy_) next();
    }

    // Runs the queued actions one after another.
    void next() {
        if (!open_ || queue_.empty()) {
            busy_ = false;
            return;
        }
        busy_ = true;
        WsAction a = std::move(queue_.front());
        queue_.pop_front();
        auto self = this->shared_from_this();
        // The continuation shared by the steps that wait: an error ends the connection, success
        // runs the next step.
        auto then = [self](error_code ec, size_t = 0) {
            if (ec) return self->finish();
            self->next();
        };
        switch (a.kind) {
            case WsAction::Kind::text:
            case WsAction::Kind::binary: {
                // The write does not copy its buffer, so the handler keeps the string alive until
                // it is done.
                auto data = std::make_shared<std::string>(std::move(a.data));
                stream_.text(a.kind == WsAction::Kind::text);
                stream_.async_write(net::buffer(*data), [data, then](error_code ec, size_t n) { then(ec, n); });
                return;
            }
            case WsAction::Kind::ping: stream_.async_ping({}, [then](error_code ec) { then(ec); }); return;
            case WsAction::Kind::pong: stream_.async_pong({}, [then](error_code ec) { then(ec); }); return;
            case WsAction::Kind::close: {
                ws::close_reason reason;
                if (a.close_code) reason = ws::close_reason(static_cast<ws::close_code>(*a.close_code), a.data);
                // Steps still queued are dropped: after {close, text} the text is never sent.
                // Repeating texts stop too.
                open_ = false;
                stream_.async_close(reason, [self](error_code) { self->finish(); });
                return;
            }
            case WsAction::Kind::drop: finish(); return;
            // Holds back later steps of all rules, while reading and recording go on.
            case WsAction::Kind::pause:
                timer_.expires_after(a.wait);
                timer_.async_wait([then](error_code ec) { then(ec); });
                return;
            case WsAction::Kind::every:
                // Only starts the timer, then moves on; the texts join the same queue and so wait
                // behind a pause.
                repeat(a.wait, std::move(a.data));
                next();
                return;
            case WsAction::Kind::stop_reading: next(); return;
        }
    }

    // Each call arms one single-shot timer, and its handler calls again. With a period of 50 ms
    // the first text is queued after about 50 ms, not at once.
    void repeat(milliseconds period, std::string text) {
        auto timer = std::make_shared<net::steady_timer>(server_.ioc, period);
        repeats_.push_back(timer);
        auto self = this->shared_from_this();
        timer->async_wait([self, timer, period, text](error_code ec) {
            // A tick already queued when the timer was cancelled arrives without an error, so
            // open_ is checked as well.
            if (ec || !self->open_) return;
            self->enqueue({WsAction::text(text)});
            self->repeat(period, text);
        });
    }

public:
    // Makes pending operations complete with an error and so let go of the session. The timers
    // must be cancelled too, or a long pause would keep the session and the server's thread alive.
    // It may run more than once.
    void finish() override {
        open_ = false;
        queue_.clear();
        error_code ignored;
        timer_.cancel();
        for (const auto& t : repeats_) t->cancel();
        beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close(ignored);
    }

private:
    WsFakeServer::Impl& server_;
    int id_;
    ws::stream<Next> stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::string server_name_;
    std::deque<WsAction> queue_;
    std::vector<std::shared_ptr<net::steady_timer>> repeats_;
    // True while a step is in progress; stays true after a close or drop step, so nothing restarts
    // the queue.
    bool busy_ = false;
    bool open_ = false;
};

}  // namespace

void WsFakeServer::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        // Returning without a new accept ends the loop. The flag catches a connection that was
        // accepted just before the acceptor closed.
        if (ec || stopping) return;
        int id;
        {
            std::lock_guard lock(mutex);
            // Counted before the session exists, so wait_until_closed cannot see equal counts
            // while a connection is being set up.
            id = ++accepted;
        }
        if (tls) start(std::make_shared<Session<ssl::stream<tcp::socket>>>(*this, id, std::move(socket)));
        else start(std::make_shared<Session<tcp::socket>>(*this, id, std::move(socket)));
        accept();
    });
}

WsFakeServer::WsFakeServer(Tls tls) : impl_(std::make_unique<Impl>()) {
    if (tls != Tls::off) {
        const TestCa& ca = test_ca();
        const bool other = tls == Tls::other_name;
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(net::buffer(other ? ca.other_cert_pem : ca.server_cert_pem));
        impl_->tls->use_private_key(net::buffer(other ? ca.other_key_pem : ca.server_key_pem), ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers running side by side do not collide.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Must come before the thread starts: run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

WsFakeServer::~WsFakeServer() {
    // Ends every connection so that the server's thread runs out of work and
    // every session is gone before the rest of Impl.
    net::post(impl_->ioc, [impl = impl_.get()] {
        impl->stopping = true;
        error_code ignored;
        impl->acceptor.close(ignored);
        for (const auto& weak : impl->sessions) {
            if (auto s = weak.lock()) s->finish();
        }
        impl->held.clear();
    });
    // Returns when no handler or pending operation is left. Sessions use the mutex and counters of
    // Impl, so it must not be destroyed sooner.
    impl_->thread.join();
}

uint16_t WsFakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsFakeServer::ws_url(std::string_view host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port());
}

std::string WsFakeServer::http_url(std::string_view host) const {
    return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

void WsFakeServer::on_open(std::vector<WsAction> actions) {
    std::lock_guard lock(impl_->mutex);
    impl_->open_rule = std::move(actions);
}

void WsFakeServer::on_message(std::string type, std::vector<WsAction> actions) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier rule for the same type rather than adding to it.
    impl_->message_rules[std::move(type)] = std::move(actions);
}

void WsFakeServer::refuse(uint16_t status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusal.emplace(status, std::move(body));
}

void WsFakeServer::delay_upgrade(milliseconds d) {
    std::lock_guard lock(impl_->mutex);
    impl_->upgrade_delay = d;
}

std::vector<WsHandshake> WsFakeServer::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    // Returned as a copy, so the caller can walk it while the server's thread appends.
    return impl_->handshakes;
}

std::vector<WsFrame> WsFakeServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::string> WsFakeServer::types() const {
    std::vector<std::string> out;
    // Works on a snapshot, so the JSON is parsed without holding the mutex. Text frames without a
    // type appear as "".
    for (const auto& f : frames()) {
        if (f.kind == WsFrame::Kind::text) out.push_back(f.type());
    }
    return out;
}

bool WsFakeServer::wait_until_closed(milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The first condition keeps 0 == 0 from passing before a client has connected. The mutex is
    // released while waiting, so sessions can record and end.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted > 0 && impl_->ended == impl_->accepted; });
}

}  // namespace kelmor::testing
