// support/connect_proxy.h — a loopback HTTPS proxy as offices run them: it
// only tunnels (CONNECT to 127.0.0.1), answers "HTTP/1.1 200 Connection
// established" with a header of its own, and then relays bytes both ways.
// ScopedProxyEnvironment points libcurl's proxy variables at it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The "host:port" of every CONNECT received, in order.
    std::vector<std::string> tunnels() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Sets https_proxy to the proxy and removes no_proxy and NO_PROXY (which the
// test runner sets) for its lifetime; restores them afterwards.
class ScopedProxyEnvironment {
public:
    explicit ScopedProxyEnvironment(const ConnectProxy& proxy);
    ~ScopedProxyEnvironment();
    ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
    ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelmor::testing
