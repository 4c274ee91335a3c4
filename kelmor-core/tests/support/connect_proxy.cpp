#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kelmor::testing {

namespace {

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process. False means that part of the data may already have gone out.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct ConnectProxy::Impl {
    int listener = -1;
    int port = 0;
    // The stop byte is never read out, so the pipe stays readable and wakes each thread that polls
    // it, now or later.
    int stop_pipe[2] = {-1, -1};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::thread> relays;
    std::vector<std::string> tunnels;

    // Waits for one of the fds to be readable; false once the proxy stops.
    bool wait_readable(std::vector<pollfd>& fds) const {
        // The stop pipe is added at the end and removed again, so the caller's indexes still fit
        // the results. A failed poll counts as stopping too.
        fds.push_back({stop_pipe[0], POLLIN, 0});
        for (auto& p : fds) p.revents = 0;
        const int n = ::poll(fds.data(), fds.size(), -1);
        const bool stopping = n < 0 || fds.back().revents != 0;
        fds.pop_back();
        return !stopping;
    }

    void accept_loop() {
        for (;;) {
            std::vector<pollfd> fds = {{listener, POLLIN, 0}};
            if (!wait_readable(fds)) return;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Held while the thread is added to the list. A finished relay stays in the list until
            // the destructor joins it.
            std::lock_guard lock(mutex);
            relays.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Returns without closing client, which the calling thread does afterwards on each path.
    void serve(int client) {
        std::string head;
        char buf[16384];
        // The head may arrive in pieces, so reading goes on until its blank line. A client that
        // closes earlier gets no answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::vector<pollfd> fds = {{client, POLLIN, 0}};
            if (!wait_readable(fds)) return;
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        // Bytes after the head already belong to the tunnel.
        const size_t head_end = head.find("\r\n\r\n") + 4;
        const std::string early = head.substr(head_end);
        const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        constexpr std::string_view kConnect = "CONNECT 127.0.0.1:";
        const size_t space = line.find(' ', kConnect.size());
        if (!line.starts_with(kConnect) || space == std::string_view::npos) {
            send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string target(line.substr(8, space - 8));
        {
            // Recorded before connecting, so a target that ends in a 502 is listed as well. The
            // block releases the lock before the connect.
            std::lock_guard lock(mutex);
            tunnels.push_back(target);
        }
        const int upstream = connect_loopback(std::atoi(target.c_str() + 10));
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The 200 goes out first, then the early bytes go upstream before relay() reads more,
        // which keeps the client's bytes in order.
        if (send_all(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: kelmor-test-proxy\r\n\r\n") &&
            send_all(upstream, early))
            relay(client, upstream);
        ::close(upstream);
    }

    // One loop serves both directions, and the end of either stream ends the whole tunnel.
    void relay(int a, int b) {
        char buf[65536];
        for (;;) {
            std::vector<pollfd> fds = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (!wait_readable(fds)) return;
            for (size_t i = 0; i < 2; ++i) {
                // A hang-up or an error sets revents too. The recv below then reports it as 0 or
                // less and ends the loop.
                if (fds[i].revents == 0) continue;
                const int from = i == 0 ? a : b;
                const int to = i == 0 ? b : a;
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(to, std::string_view(buf, static_cast<size_t>(n)))) return;
            }
        }
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("the proxy could not make its pipe");
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, and getsockname tells which. Listening begins
    // before the constructor returns, so a client may connect right away.
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("the proxy could not listen");
    impl_->port = ntohs(addr.sin_port);
    // Started last, when the pipe and the listener are ready. The raw pointer stays valid because
    // the destructor joins the thread before impl_ is freed.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    const char stop = 's';
    (void)!::write(impl_->stop_pipe[1], &stop, 1);
    // The acceptor has to end first: joining the relays while it could still add one would race on
    // the list. The descriptors are closed only after all threads are done with them.
    impl_->acceptor.join();
    // The acceptor has ended, so no relay is added any more.
    for (auto& t : impl_->relays) t.join();
    ::close(impl_->listener);
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

ScopedProxyEnvironment::ScopedProxyEnvironment(const ConnectProxy& proxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* before = std::getenv(name);
        // An empty optional marks a variable that was unset, so the destructor unsets it again
        // instead of leaving it empty.
        saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.url().c_str(), 1);
}

ScopedProxyEnvironment::~ScopedProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

}  // namespace kelmor::testing
