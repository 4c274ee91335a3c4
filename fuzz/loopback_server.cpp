#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelmor::fuzzing {

namespace {

// Only keeps a client that stopped talking from holding its thread for ever;
// a client that behaves ends every exchange long before.
constexpr int kQuietMs = 5000;

// A request head is far below this; past it the head is answered as it is.
constexpr size_t kHeadLimit = 64 << 10;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kQuietMs) > 0;
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(connections_mutex_);
        stopping_ = true;
    }
    // Wakes the accept: it fails from now on.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    end_connections();
    ::close(listener_);
}

void LoopbackServer::answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void LoopbackServer::end_connections() {
    std::list<Connection> ending;
    {
        std::lock_guard lock(connections_mutex_);
        ending.swap(connections_);
    }
    // Both directions: a thread waiting for the client's bytes, or for room
    // to send, returns at once.
    for (Connection& c : ending) ::shutdown(c.fd, SHUT_RDWR);
    for (Connection& c : ending) {
        c.thread.join();
        ::close(c.fd);
    }
}

void LoopbackServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(connections_mutex_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("loopback server: accept");
            std::abort();
        }
        // A connection the client keeps open (pooled, or mid-exchange) must
        // not hold up the next one. Its descriptor stays open until its
        // thread is joined, so it cannot be reused under a shutdown.
        connections_.push_back({fd, std::thread([this, fd] { serve(fd); })});
    }
}

void LoopbackServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit && readable(fd)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
    }
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        if (answer_) bytes = answer_(head);
    }
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace kelmor::fuzzing
