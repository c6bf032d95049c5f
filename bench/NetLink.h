#pragma once
// A real-world link for the benchmark: two network namespaces of our own,
// joined by a VDE hub and a wirefilter that delays and loses packets in
// both directions. The server side has kServerAddress, the client side
// kClientAddress (RFC 2544's range for benchmarks); no packet leaves the
// two namespaces. Everything is torn down by the destructor; the hub and
// the filter also end by themselves when this process does (their
// standard input closes).
//
// Threads: the namespace calls switch the calling thread only, and the
// processes it starts afterwards.

#include <memory>
#include <string>
#include <sys/types.h>

namespace bench {

class NetLink {
public:
    static constexpr const char* kServerAddress = "198.18.0.1";
    static constexpr const char* kClientAddress = "198.18.0.2";

    // `delayMs` each way (so twice that per round trip), `lossPercent` of
    // the packets lost each way. Needs root (or CAP_NET_ADMIN) and
    // vde_switch and wirefilter. Leaves the calling thread in its own
    // namespace. Null with *error set on failure.
    static std::unique_ptr<NetLink> Make(const std::string& scratch, int delayMs, double lossPercent,
                                         std::string* error);
    ~NetLink();
    NetLink(const NetLink&) = delete;
    NetLink& operator=(const NetLink&) = delete;

    bool EnterServer();  // the calling thread's network namespace
    bool EnterClient();
    bool EnterHost();

private:
    NetLink() = default;
    bool MakeSide(int* ns, const char* tap, const char* mac, const char* address, const char* peer,
                  const char* peerMac, const std::string& scratch, bool hub, int delayMs, double lossPercent,
                  std::string* error);

    int host_ = -1;
    int server_ = -1;
    int client_ = -1;
    pid_t hub_ = -1;
    pid_t filter_ = -1;
    int hubInput_ = -1;  // the write ends of their standard input
    int filterInput_ = -1;
    std::string socket_;
};

}  // namespace bench
