#pragma once
// A TCP relay on 127.0.0.1 in front of a real server (a private Dovecot):
// every connection it accepts is joined to a new connection to the target,
// and bytes pass both ways unchanged, so TLS stays end to end. It counts
// the connections open at once, and can hold back what the server sends
// until a given number of connections are open together: clients that are
// checked one after the other never get there, and the relay lets them go
// on at its deadline instead, so such a test fails rather than hangs.
//
// Thread-safety: construct on the test's thread; the relay runs on threads
// of its own; the accessors may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

class TcpRelay {
public:
    // `holdUntil` 0: pass everything at once.
    explicit TcpRelay(uint16_t targetPort, int holdUntil = 0,
                      std::chrono::milliseconds holdDeadline = std::chrono::seconds(20));
    ~TcpRelay();  // closes every connection and joins its threads
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t Port() const { return port_; }  // 0 when it could not listen
    // The most connections that were open at the same moment.
    int PeakConnections() const { return peak_; }
    // True when `holdUntil` connections were open together before the deadline.
    bool ReachedHold() const { return reachedHold_; }
    int Connections() const { return accepted_; }

private:
    void Accept();
    void Pump(int client);
    bool Released() const;

    uint16_t targetPort_;
    const int holdUntil_;
    const std::chrono::steady_clock::time_point holdEnd_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> peak_{0};
    std::atomic<int> accepted_{0};
    std::atomic<bool> reachedHold_{false};
    std::thread acceptor_;
    std::mutex pumpsLock_;
    std::list<std::thread> pumps_;
};

}  // namespace testsupport
