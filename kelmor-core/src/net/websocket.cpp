// The only translation unit of the client that includes Beast: it compiles
// slowly, so everything Beast-shaped stays here behind Socket::Impl.
#include "net/websocket.h"

#include "net/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace kelmor::providers::websocket {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The body is kept apart from the message text, which names just the status, so a caller can still
// inspect what the server answered.
WsError WsError::refused(uint16_t status, std::string body) {
    WsError e{Kind::refused, "the server refused the upgrade with status " + std::to_string(status)};
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
}

namespace {

// Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases. '@' becomes
// '`' and '[' becomes '{', which both fall outside that range; '`' is accepted through the
// punctuation list instead.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Folds case by setting bit 0x20 on both sides. That is exact for letters but also equates pairs
// such as '[' and '{', so one side has to consist of letters, as "ws" and "wss" do below.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
}

// `host` is the bare name used for the lookup, the certificate check and SNI, while `host_header`
// has the brackets and the explicit port put back. `port` is decimal text that parse_address has
// already checked to be within 1..65535.
struct Address {
    bool tls = false;
    std::string host;  // without brackets
    bool host_is_ip = false;
    std::string port;
    std::string host_header;  // as the Host header carries it
    std::string target;       // path and query
};

Result<Address, WsError> parse_address(std::string_view url) {
    const auto bad = [&](std::string why) {
        return unexpected(WsError::bad_address("invalid WebSocket address: " + why));
    };
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos) return bad("no scheme");
    const std::string_view scheme = url.substr(0, colon);
    Address a;
    if (iequals(scheme, "wss")) a.tls = true;
    else if (!iequals(scheme, "ws")) return bad("unsupported scheme \"" + std::string(scheme) + "\"");

    std::string_view rest = url.substr(colon + 3);
    // Spaces, control characters and non-ASCII bytes are turned down before any splitting, so none
    // of them can reach the Host header or the request target built from this text.
    for (unsigned char c : rest) {
        if (c <= 0x20 || c >= 0x7F) return bad("a character that is not allowed");
    }
    if (rest.find('#') != std::string_view::npos) return bad("a fragment");
    // A query may follow the authority without a path, so whichever of '/' and '?' comes first
    // ends it. With neither present both finds give npos, and the whole rest is the authority.
    const size_t end = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return bad("credentials in the address");

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("an unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("text after the IPv6 address");
            port = after.substr(1);
            if (port.empty()) return bad("an empty port");
        }
        // The overload with an error code reports bad text without throwing. It also turns down
        // "[]", whose host is empty.
        error_code ec;
        net::ip::make_address_v6(std::string(host), ec);
        if (ec) return bad("an invalid IPv6 address");
        a.host_is_ip = true;
    } else {
        // The first colon ends the host, so an IPv6 address written without brackets does not
        // pass: "::1" leaves an empty host and a port that is not a number.
        const size_t pc = authority.find(':');
        host = authority.substr(0, pc);
        if (pc != std::string_view::npos) {
            port = authority.substr(pc + 1);
            if (port.empty()) return bad("an empty port");
        }
        for (unsigned char c : host) {
            const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
                            c == '.' || c == '_';
            if (!ok) return bad("an invalid host name");
        }
        error_code ec;
        net::ip::make_address_v4(std::string(host), ec);
        a.host_is_ip = !ec;
    }
    if (host.empty()) return bad("no host");

    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            // Testing the value before each multiplication keeps it from overflowing on long
            // input: it can reach 655359 at most before the next digit, or the check after the
            // loop, rejects it.
            if (c < '0' || c > '9' || value > 65535) return bad("an invalid port");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return bad("an invalid port");
    }
    a.host = std::string(host);
    a.port = port.empty() ? std::string(a.tls ? "443" : "80") : std::string(port);
    // front() needs a non-empty authority, which the "no host" check above has established.
    a.host_header = std::string(authority.front() == '[' ? "[" + a.host + "]" : a.host);
    if (!port.empty()) a.host_header += ":" + a.port;
    a.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return a;
}

// Beast fails a Close whose code is 1014 (Bad Gateway) as reserved, and
// answers 1002, although the code is registered and gateways send it. So
// the server's bytes are watched on their way in: after the upgrade
// response, frame by frame, the low byte of a Close's 1014 is made that of
// 1000 (the high byte is the same, so a Close split between two reads is
// caught as well); Beast answers it with 1000, and the Close is read as
// 1014 again.
class CloseWatch {
public:
    // The bytes just read, in place.
    void pass(uint8_t* p, size_t n) {
        // All progress lives in members, so a status line, frame header or payload may be cut at
        // any byte between two calls and is picked up where it stopped.
        for (size_t i = 0; i < n; ++i) {
            switch (state_) {
                case State::response:
                    // The answer to the upgrade ends at its blank line;
                    // frames follow only a "101" one.
                    if (seen_ < status_.size()) status_[seen_++] = static_cast<char>(p[i]);
                    // The last four bytes slide through a 32-bit value, the oldest falling off the
                    // top, so CR LF CR LF is recognised even when it is split between reads.
                    tail_ = (tail_ << 8) | p[i];
                    if (tail_ == 0x0D0A0D0A) {
                        const std::string_view line(status_.data(), seen_);
                        // Skipping the eight characters of "HTTP/1.1" leaves " 101". A response
                        // head shorter than twelve characters never fills `status_` and ends in
                        // `done`, where every later byte is left alone.
                        state_ = line.size() == status_.size() && line.substr(8) == " 101" ? State::header
                                                                                           : State::done;
                    }
                    break;
                case State::done: return;
                case State::header: header(p[i]); break;
                case State::payload:
                    if (!close_) {
                        // Jumps over payload that needs no inspection. The loop's own ++i supplies
                        // the last step, hence skip - 1: with left_ 5 and i 2, i becomes 6 and the
                        // next byte looked at is 7. left_ is above zero in this state, so skip is
                        // at least 1.
                        const size_t skip = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
                        i += skip - 1;
                        left_ -= skip;
                    } else {
                        // The code is big-endian: 1014 is 03 F6 and 1000 is 03 E8. The first byte
                        // has to be remembered because the second may arrive in a later call, when
                        // the first has already been handed on to Beast.
                        if (at_ == 0) high_is_ours_ = p[i] == 0x03;
                        if (at_ == 1 && high_is_ours_ && p[i] == 0xF6) {
                            p[i] = 0xE8;
                            bad_gateway_ = true;
                        }
                        ++at_;
                        --left_;
                    }
                    if (left_ == 0) state_ = State::header;
                    break;
            }
        }
    }
    // Whether the server's Close carried 1014, which Beast read as 1000.
    bool bad_gateway() const { return bad_gateway_; }

private:
    // Collects one frame header byte by byte. The first two bytes settle how long the header is,
    // and once it is complete the payload length is known and the counters are reset for the next
    // frame.
    void header(uint8_t b) {
        header_[have_++] = b;
        if (have_ == 2) {
            const uint8_t length = header_[1] & 0x7F;
            // A length field of 126 announces a 2-byte length, 127 an 8-byte one, and a mask adds
            // 4 bytes. The longest header is 2 + 8 + 4 = 14 bytes, exactly the size of `header_`.
            need_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (have_ < need_) return;
        const uint8_t length = header_[1] & 0x7F;
        left_ = length;
        if (length >= 126) {
            // The 126 or 127 was a marker and not a length, so the sum starts over from the
            // big-endian bytes: 7E 01 00 gives 256.
            left_ = 0;
            for (size_t k = 2; k < (length == 126 ? 4u : 10u); ++k) left_ = (left_ << 8) | header_[k];
        }
        // A masked frame from the server fails in Beast as it is.
        close_ = (header_[0] & 0x0F) == 0x8 && !(header_[1] & 0x80);
        at_ = 0;
        have_ = 0;
        need_ = 2;
        // A frame without payload is followed directly by the next header. Entering `payload` with
        // left_ at 0 would make the skip above step backwards.
        if (left_ > 0) state_ = State::payload;
    }

    enum class State : uint8_t { response, header, payload, done };
    State state_ = State::response;
    std::array<char, 12> status_{};  // "HTTP/1.1 101"
    size_t seen_ = 0;
    uint32_t tail_ = 0;
    uint8_t header_[14] = {};
    size_t have_ = 0, need_ = 2;
    uint64_t left_ = 0;  // of the frame's payload
    uint64_t at_ = 0;    // in a Close's payload
    bool close_ = false;
    bool high_is_ours_ = false;
    bool bad_gateway_ = false;
};

// The stream under the WebSocket, its incoming bytes watched.
template <typename Next>
class Watched {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <typename... Args>
    explicit Watched(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    // Read from read_result on the connection's thread, the same thread that feeds the watch.
    const CloseWatch& watch() const { return watch_; }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Wraps the caller's handler so that the bytes pass through CloseWatch after they arrive and
    // before Beast parses them. In a TlsStream this layer sits above the TLS stream, so it sees
    // decrypted bytes.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& buffers) {
                // The wrapper is a new handler type and would lose the executor tied to the
                // original one; binding it again makes the completion run where Beast expects it.
                const auto executor = net::get_associated_executor(handler, get_executor());
                auto watched = [this, buffers, handler = std::move(handler)](error_code ec, size_t n) mutable {
                    watch_read(buffers, n);
                    std::move(handler)(ec, n);
                };
                next_.async_read_some(buffers, net::bind_executor(executor, std::move(watched)));
            },
            token, buffers);
    }

private:
    // Visits just the n bytes actually received, which may end in the middle of a buffer or span
    // several. With 10 bytes in buffers of 8 and 8, it passes 8 and then 2.
    template <typename Buffers>
    void watch_read(const Buffers& buffers, size_t n) {
        for (auto it = net::buffer_sequence_begin(buffers); n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
            const net::mutable_buffer b = *it;
            const size_t k = std::min(n, b.size());
            watch_.pass(static_cast<uint8_t*>(b.data()), k);
            n -= k;
        }
    }

    Next next_;
    CloseWatch watch_;
};

// Beast finds this by argument-dependent lookup when it shuts down the transport under a
// WebSocket. The two using-declarations bring in its overloads for TLS streams and for plain
// sockets, which live in different namespaces; the call goes to the wrapped layer.
template <typename Next, typename Handler>
void async_teardown(beast::role_type role, Watched<Next>& s, Handler&& handler) {
    using beast::async_teardown;
    using ws::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = ws::stream<Watched<tcp::socket>>;
using TlsStream = ws::stream<Watched<ssl::stream<tcp::socket>>>;

// Carries one operation's outcome from the connection's thread to the caller waiting in run. Both
// hold it by shared_ptr, so the mutex outlasts whichever of them finishes with it last. `ec` means
// something once `done` is true.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
};

// Blocks for as long as the system resolver takes, with no limit of its own; endpoints_of
// therefore runs it on a separate thread.
Result<std::vector<std::string>, std::string> system_lookup(const std::string& host) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    error_code ec;
    const auto found = resolver.resolve(host, "", ec);
    if (ec) return unexpected(ec.message());
    std::vector<std::string> out;
    for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
    return out;
}

// Shared by the caller and the lookup's thread, which may outlive the call.
struct LookupState {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty while the lookup is running; the waiting caller uses that as its condition.
    std::optional<Result<std::vector<std::string>, std::string>> result;
};

// The addresses to try, waiting for the lookup until the deadline at most.
Result<std::vector<tcp::endpoint>, WsError> endpoints_of(const Address& address, const Lookup& lookup,
                                                         std::chrono::steady_clock::time_point deadline) {
    // stoul cannot throw here, nor the cast lose anything: parse_address let through only digits
    // with a value of 1 to 65535.
    const auto port = static_cast<unsigned short>(std::stoul(address.port));
    if (address.host_is_ip) return std::vector<tcp::endpoint>{{net::ip::make_address(address.host), port}};
    auto state = std::make_shared<LookupState>();
    try {
        // Everything is captured by value since the detached thread may still be in the lookup
        // after this function has timed out and returned. A late result then goes into a state
        // nobody reads, which is freed with the thread's copy of the pointer.
        std::thread([state, lookup = lookup ? lookup : Lookup(system_lookup), host = address.host] {
            // Done before taking the lock, so that a slow lookup does not hold up the caller, who
            // needs the mutex to notice the deadline.
            auto found = lookup(host);
            std::lock_guard lock(state->mutex);
            state->result = std::move(found);
            state->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return unexpected(WsError::failed(e.what()));
    }
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->result.has_value(); }))
        return unexpected(WsError::timeout());
    if (!*state->result) return unexpected(WsError::failed(state->result->error()));
    std::vector<tcp::endpoint> out;
    // Text that is no address is skipped; the call fails only if nothing usable remains. The order
    // of the lookup is kept and is the order in which connecting is tried.
    for (const auto& text : **state->result) {
        error_code ec;
        const auto ip = net::ip::make_address(text, ec);
        if (!ec) out.emplace_back(ip, port);
    }
    if (out.empty()) return unexpected(WsError::failed("the host name has no address"));
    return out;
}

}  // namespace

struct Socket::Impl {
    enum class Stop { none, timeout, aborted };

    // Declared ahead of the stream so that it is destroyed after it: the stream's socket is
    // registered with this context. The hint of 1 matches the single thread that runs it.
    net::io_context ioc{1};
    // Keeps ioc.run() from returning while no operation is pending, for example between two calls
    // to read. The destructor of Socket releases it.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    std::thread thread;
    std::optional<ssl::context> tls;
    std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
    // Touched on the connection's thread alone. One read at a time may use it.
    beast::flat_buffer read_buffer;
    // Written on the connection's thread and read by callers, hence atomic. Once it leaves `none`
    // it never returns, so a stopped connection cannot be used again.
    std::atomic<Stop> stop{Stop::none};
    size_t message_limit = kEventMessageLimit;
    std::function<void(Result<Message, WsError>)> sink;
    // When the last ping or pong arrived (steady clock ticks; 0: none yet).
    std::atomic<std::chrono::steady_clock::rep> last_control{0};
    // For a refused upgrade: the HTTP answer the server gave.
    ws::response_type answer;

    Impl() {
        // Started in the body, when every member has been constructed, because the new thread uses
        // `ioc` at once.
        thread = std::thread([this] { ioc.run(); });
    }

    template <typename F>
    void with_stream(F&& f) {
        std::visit([&](auto& s) { f(*s); }, stream);
    }

    // On the connection's thread: closes the TCP socket so that every
    // pending operation completes at once.
    void stop_now(Stop why) {
        // The first reason stays: when a time-out has closed the connection and the Socket is
        // dropped later, the exchange fails and the errors still say time-out.
        Stop expected = Stop::none;
        stop.compare_exchange_strong(expected, why);
        with_stream([](auto& s) {
            error_code ignored;
            beast::get_lowest_layer(s).close(ignored);
        });
    }

    void post_stop(Stop why) {
        net::post(ioc, [this, why] { stop_now(why); });
    }

    // The error a failed operation reports: a time-out or an abort that
    // closed the socket wins over what the socket said about it.
    WsError error_of(const error_code& ec) const {
        switch (stop.load()) {
            case Stop::timeout: return WsError::timeout();
            case Stop::aborted: return WsError::aborted();
            case Stop::none: break;
        }
        // Both mean that the peer went away without a WebSocket Close: a plain end of the TCP
        // stream, or a TLS stream cut off without its closing notice.
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) return WsError::ended();
        if (ec == ws::error::message_too_big) return WsError::too_large(message_limit);
        return WsError::failed(ec.message());
    }

    // Runs one asynchronous operation on the connection's thread and waits
    // for it at most `wait`; on expiry the connection is closed, the
    // operation finishes with an error, and that error is a time-out.
    template <typename Start>
    error_code run(Start start, std::optional<Wait> wait, bool control_restarts = false) {
        // Waiting here on the connection's thread would block the one thread that can complete the
        // operation. The sink given to read_into runs on that thread, so it must not call read,
        // send_text or close.
        if (std::this_thread::get_id() == thread.get_id()) {
            std::fputs("kelmor: a WebSocket call was made on the connection's own thread\n", stderr);
            std::abort();
        }
        auto pending = std::make_shared<Pending>();
        // Posting makes the stream's operations begin on the connection's thread, where their
        // completions run too, so the stream needs no lock.
        net::post(ioc, [this, start = std::move(start), pending]() mutable {
            // After a stop `start` is not called at all. read_message relies on this: its result
            // then stays empty and it reports the stop reason.
            if (stop.load() != Stop::none) {
                std::lock_guard lock(pending->mutex);
                pending->ec = net::error::operation_aborted;
                pending->done = true;
                pending->cv.notify_all();
                return;
            }
            start([pending](error_code ec) {
                std::lock_guard lock(pending->mutex);
                pending->ec = ec;
                pending->done = true;
                pending->cv.notify_all();
            });
        });
        std::unique_lock lock(pending->mutex);
        if (wait) {
            auto deadline = std::chrono::steady_clock::now() + *wait;
            while (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) {
                // Converts the stored ticks back to a time point. The initial 0 is the clock's
                // epoch, which lies too far back to extend a deadline.
                const auto last =
                    std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_control.load()));
                // With a wait of 30 s begun at 100 s, the deadline is 130 s. A ping at 120 s moves
                // it to 150 s; if nothing more arrives by then, 150 is not later than 150 and the
                // time-out stands. A ping from before the call cannot extend it.
                if (control_restarts && last + *wait > deadline) {
                    deadline = last + *wait;
                    continue;
                }
                post_stop(Stop::timeout);
                break;
            }
        }
        // Has no limit on purpose: the handlers may refer to the caller's locals, such as `result`
        // in read_message, so run may not return before they are done. After a time-out, closing
        // the socket brings the operation to its end. One that succeeded just before that still
        // reports success.
        pending->cv.wait(lock, [&] { return pending->done; });
        return pending->ec;
    }

    // Each completed read hands its message to the sink and then starts the next, so messages
    // arrive in order and a slow sink delays reading. An error or a Close is the last thing
    // delivered.
    void read_loop() {
        read_buffer.clear();
        with_stream([this](auto& s) {
            s.async_read(read_buffer, [this, &s](error_code ec, size_t) {
                if (ec) {
                    sink(read_result(ec, s));
                    return;
                }
                auto message = read_result(ec, s);
                sink(std::move(message));
                read_loop();
            });
        });
    }

    template <typename S>
    Result<Message, WsError> read_result(const error_code& ec, S& s) {
        // Beast reports a finished closing handshake as an error; here it becomes a message of
        // kind close. It is tested ahead of the stop reason, so a Close that was received is not
        // replaced by a time-out or an abort.
        if (ec == ws::error::closed) {
            Message m;
            m.kind = Message::Kind::close;
            if (s.reason().code != ws::close_code::none) m.close_code = static_cast<uint16_t>(s.reason().code);
            // Undoes the rewrite made in CloseWatch: the server sent 1014, Beast saw 1000, and the
            // caller gets 1014.
            if (s.next_layer().watch().bad_gateway() && m.close_code == ws::close_code::normal) m.close_code = 1014;
            m.data = std::string(s.reason().reason.data(), s.reason().reason.size());
            return m;
        }
        if (ec) return unexpected(error_of(ec));
        Message m;
        m.kind = s.got_text() ? Message::Kind::text : Message::Kind::binary;
        // Copied out because the buffer is cleared for the next read.
        m.data = beast::buffers_to_string(read_buffer.data());
        return m;
    }
};

namespace {

template <typename S>
void configure(S& s, const Request& request, Socket::Impl& impl) {
    // Switches off Beast's handshake and idle time-outs and its keep-alive pings, which leaves the
    // time limits to the `wait` given to run.
    s.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    impl.message_limit = request.message_limit;
    // The same limit is kept in message_limit because Beast's error does not carry it and error_of
    // has to report it.
    s.read_message_max(request.message_limit);
    // The reference is sound because `impl` owns the stream that holds this callback. Beast calls
    // it while a read is in progress, so pings are noticed during reads. A Close does not count as
    // a sign of life.
    s.control_callback([&impl](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::close) return;
        impl.last_control.store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
    auto headers = request.headers;
    s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        // Erased before the caller's headers go in, so a User-Agent is sent only if the caller
        // supplies one. insert, unlike set, keeps several headers of the same name.
        req.erase(bhttp::field::user_agent);
        for (const auto& [name, value] : headers) req.insert(name, value);
    }));
}

}  // namespace

std::string websocket_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
    if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
    return std::string(base);
}

Result<Socket, WsError> Socket::connect(const Request& request, Wait wait) {
    // One deadline covers the lookup, the TCP connection, the TLS handshake and the upgrade
    // together.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    KELMOR_ASSIGN_OR_RETURN(Address address, parse_address(request.url));
    // Checked before a thread or socket exists. An empty name is refused too, and the error is
    // given the header's name but not its value.
    for (const auto& [name, value] : request.headers) {
        const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        });
        if (!token || !http::is_valid_header_value(value)) return unexpected(WsError::bad_header(name));
    }

    auto impl = std::make_shared<Impl>();
    Socket socket(impl);
    try {
        if (address.tls) {
            impl->tls.emplace(ssl::context::tls_client);
            // Leaves TLS 1.2 and newer.
            impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            // Honours SSL_CERT_FILE and SSL_CERT_DIR, the system's store otherwise.
            impl->tls->set_default_verify_paths();
            impl->tls->set_verify_mode(ssl::verify_peer);
            // From the outside in, the layers are the WebSocket, the watching wrapper, TLS and the
            // TCP socket; next_layer().next_layer() below reaches the TLS stream.
            auto s = std::make_unique<TlsStream>(impl->ioc, *impl->tls);
            // verify_peer alone accepts any certificate with a trusted chain; this callback also
            // ties it to the host asked for. It takes the host without brackets, as an IPv6
            // literal needs.
            s->next_layer().next_layer().set_verify_callback(ssl::host_name_verification(address.host));
            // Names only: a literal address is never sent as SNI.
            if (!address.host_is_ip &&
                SSL_set_tlsext_host_name(s->next_layer().next_layer().native_handle(), address.host.c_str()) != 1) {
                return unexpected(WsError::failed("the TLS server name could not be set"));
            }
            configure(*s, request, *impl);
            impl->stream = std::move(s);
        } else {
            auto s = std::make_unique<PlainStream>(impl->ioc);
            configure(*s, request, *impl);
            impl->stream = std::move(s);
        }
    } catch (const std::exception& e) {
        return unexpected(WsError::failed(e.what()));
    }

    KELMOR_ASSIGN_OR_RETURN(const std::vector<tcp::endpoint> endpoints,
                            endpoints_of(address, request.lookup_for_testing, deadline));
    // What the lookup left over: of 10 s with 4 s spent there, run gets 6 s. The cast rounds
    // towards zero, so a remainder below one unit of Wait counts as a time-out.
    const auto left = std::chrono::duration_cast<Wait>(deadline - std::chrono::steady_clock::now());
    if (left <= Wait::zero()) return unexpected(WsError::timeout());

    // A plain pointer is enough, since run returns only after the operation has finished and
    // `impl` is held here all that time.
    Impl* self = impl.get();
    const error_code ec = impl->run(
        [self, address, endpoints](auto done) {
            self->with_stream([&](auto& s) {
                // Tries the endpoints one after another until one accepts. From here each step
                // starts the next, and `done` is called once, either by the first step that fails
                // or by the upgrade at the end.
                net::async_connect(beast::get_lowest_layer(s), endpoints,
                                   [self, address, done, &s](error_code ec, const tcp::endpoint&) {
                                       if (ec) return done(ec);
                                       // Shared by both kinds of stream, which differ only in
                                       // whether a TLS handshake comes first. It copies the
                                       // address because it may run long after this lambda has
                                       // returned.
                                       auto upgrade = [self, address, done, &s] {
                                           s.async_handshake(self->answer, address.host_header, address.target,
                                                             [done](error_code ec) { done(ec); });
                                       };
                                       // Has to be decided at compile time: the socket inside a
                                       // PlainStream has no TLS handshake to call.
                                       if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsStream>) {
                                           s.next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                                                       [done, upgrade](error_code ec) {
                                                                                           if (ec) return done(ec);
                                                                                           upgrade();
                                                                                       });
                                       } else {
                                           upgrade();
                                       }
                                   });
            });
        },
        left);
    // A refusal is reported as such only if nothing stopped the connection meanwhile; otherwise
    // error_of below gives the time-out or the abort.
    if (ec == ws::error::upgrade_declined && impl->stop.load() == Impl::Stop::none) {
        return unexpected(
            WsError::refused(static_cast<uint16_t>(impl->answer.result_int()), std::move(impl->answer.body())));
    }
    if (ec) return unexpected(impl->error_of(ec));
    return socket;
}

Socket::Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // `dropped` takes the old connection and is destroyed at the end of this block, after the
        // new one is in place, which waits for the old thread to end. Without the self-assignment
        // test, an object assigned to itself would drop its own connection.
        Socket dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Socket::~Socket() {
    if (!impl_) return;
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
        std::fputs("kelmor: a WebSocket was dropped on its own thread\n", stderr);
        std::abort();
    }
    // Queued before the work guard is released. In the other order an idle run() could return
    // first, and the stop would never be carried out.
    impl_->post_stop(Impl::Stop::aborted);
    impl_->work.reset();
    impl_->thread.join();
    // Handlers still queued never run; the sink and the streams go with impl_.
}

// Without a `wait` this blocks until a message, a Close or an error arrives. An expired wait
// closes the connection, so it is no way to poll: later calls report the time-out again.
Result<Message, WsError> Socket::read(std::optional<Wait> wait) { return read_message(wait, false); }

// Here the limit is on silence: a ping or pong during the wait starts it afresh, so a quiet but
// living connection is kept.
Result<Message, WsError> Socket::read_idle(Wait idle) { return read_message(idle, true); }

Result<Message, WsError> Socket::read_message(std::optional<Wait> wait, bool control_restarts) {
    Impl* self = impl_.get();
    std::optional<Result<Message, WsError>> result;
    const error_code ec = impl_->run(
        [self, &result](auto done) {
            self->read_buffer.clear();
            self->with_stream([&](auto& s) {
                s.async_read(self->read_buffer, [self, &result, &s, done](error_code ec, size_t) {
                    // Stored before done(), which wakes the caller; the mutex in Pending makes the
                    // value visible to it.
                    result = self->read_result(ec, s);
                    done(ec);
                });
            });
        },
        wait, control_restarts);
    // No result: the connection had already stopped, so the read never began.
    if (!result) return unexpected(self->error_of(ec));
    // Returned even when `ec` is set, because a Close comes with an error code but is passed on as
    // a message.
    return std::move(*result);
}

// Returns at once; the sink then runs on the connection's thread. It must not be combined with
// read or read_idle: Beast allows one read at a time, and both use read_buffer. On a connection
// that has already stopped, the sink gets a single error.
void Socket::read_into(std::function<void(Result<Message, WsError>)> sink) {
    Impl* self = impl_.get();
    net::post(impl_->ioc, [self, sink = std::move(sink)]() mutable {
        self->sink = std::move(sink);
        if (self->stop.load() != Impl::Stop::none) {
            self->sink(unexpected(self->error_of(net::error::operation_aborted)));
            return;
        }
        self->read_loop();
    });
}

Result<void, WsError> Socket::send_text(std::string_view text, std::optional<Wait> wait) {
    Impl* self = impl_.get();
    // Beast needs the bytes to stay put until the write completes, so the handler holds a share of
    // this copy.
    auto owned = std::make_shared<std::string>(text);
    const error_code ec = impl_->run(
        [self, owned](auto done) {
            self->with_stream([&](auto& s) {
                s.text(true);
                s.async_write(net::buffer(*owned), [owned, done](error_code ec, size_t) { done(ec); });
            });
        },
        wait);
    if (ec) return unexpected(self->error_of(ec));
    return {};
}

// Sends a Close without a code and completes once the closing handshake is over, so a silent
// server can hold it up for the whole `wait`.
Result<void, WsError> Socket::close(std::optional<Wait> wait) {
    Impl* self = impl_.get();
    const error_code ec = impl_->run(
        [self](auto done) {
            self->with_stream([&](auto& s) { s.async_close(ws::close_reason{}, [done](error_code ec) { done(ec); }); });
        },
        wait);
    if (ec) return unexpected(self->error_of(ec));
    return {};
}

// Only posts the stop and does not wait, so it can be called from any thread, the connection's own
// included. An operation in progress then fails with the abort error. It does nothing once the
// connection is gone, as the pointer is weak.
void Socket::Aborter::abort() const {
    if (auto impl = impl_.lock()) impl->post_stop(Impl::Stop::aborted);
}

// The Aborter does not keep the connection alive and may outlive the Socket.
Socket::Aborter Socket::aborter() const {
    Aborter a;
    a.impl_ = impl_;
    return a;
}

}  // namespace kelmor::providers::websocket
