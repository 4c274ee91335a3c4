// fuzz/loopback_server.h — a plain TCP server on 127.0.0.1 for the targets
// that feed the real network clients: every connection gets its request head
// read, then the bytes the target chose for it, then the end of the stream.
// What the client sends afterwards is read and dropped, so closing never
// resets a connection whose answer the client is still reading.
// The server owns the thread of every connection: end_connections() at the
// end of an input ends and joins them, so no work of one input outlives it
// (the engine's leak check after an input sees only the client's memory).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelmor::fuzzing {

class LoopbackServer {
public:
    // Makes the bytes to send from the request head (up to its empty line).
    using Answer = std::function<std::string(std::string_view head)>;

    // Listens on an ephemeral port; aborts when it cannot.
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    // The answer every later connection gets.
    void answer_with(Answer answer);
    // Ends every connection taken so far and waits for their threads. For
    // when the client is done with them: what it has not read is dropped.
    void end_connections();

private:
    struct Connection {
        int fd;
        std::thread thread;
    };

    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;  // the answer
    Answer answer_;
    std::mutex connections_mutex_;
    std::list<Connection> connections_;
    bool stopping_ = false;  // under connections_mutex_
    std::thread acceptor_;
};

}  // namespace kelmor::fuzzing
