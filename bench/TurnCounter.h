#pragma once
// A TCP relay on 127.0.0.1 that counts round trips: each time the client
// sends after the server has sent (or first), one turn. It sees TLS records
// only, so the handshake's turns count too; they are the same for every way
// of signing in over one transport, and the difference is the sign-in's.
//
// One connection at a time, on a thread of its own; any thread may read
// the count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace bench {

class TurnCounter {
public:
    // Nullptr when no listening socket can be had.
    static std::unique_ptr<TurnCounter> Start(const std::string& upstreamHost, uint16_t upstreamPort);
    ~TurnCounter();
    TurnCounter(const TurnCounter&) = delete;
    TurnCounter& operator=(const TurnCounter&) = delete;

    uint16_t Port() const { return port_; }
    // Turns of every connection since the last call.
    int TakeTurns() { return turns_.exchange(0); }

private:
    TurnCounter() = default;
    void Serve();
    void Relay(int client);

    int listen_ = -1;
    int stop_ = -1;  // eventfd
    uint16_t port_ = 0;
    std::string upstreamHost_;
    uint16_t upstreamPort_ = 0;
    std::atomic<int> turns_{0};
    std::thread thread_;
};

}  // namespace bench
