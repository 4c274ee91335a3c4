// fuzz/loopback_server.h — a plain TCP server on 127.0.0.1 for the targets
// that feed the real network clients: every connection gets its request head
// read, then the bytes the target chose for it, then the end of the stream.
// What the client sends afterwards is read and dropped, so closing never
// resets a connection whose answer the client is still reading.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kelmor::fuzzing {

class LoopbackServer {
public:
    // Makes the bytes to send from the request head (up to its empty line).
    using Answer = std::function<std::string(std::string_view head)>;

    // Listens on an ephemeral port; aborts when it cannot.
    LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    // The answer every later connection gets.
    void answer_with(Answer answer);

private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    Answer answer_;
};

}  // namespace kelmor::fuzzing
