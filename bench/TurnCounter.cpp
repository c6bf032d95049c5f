/*
 * Forwards bytes between one client at a time and an upstream server, and counts how often the
 * client speaks after the server. Start binds a loopback port and starts the thread that runs
 * Serve; Serve accepts a connection and hands it to Relay, which returns when an end closes, fails
 * or both stay silent too long. The destructor writes to the stop eventfd, which is not read
 * anywhere, so it stays readable and ends first Relay's poll and then Serve's.
 */
#include "TurnCounter.h"

#include <posix/Io.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

// A relayed connection that is silent this long both ways is over.
constexpr int kIdleMs = 30000;

int ConnectTo(const std::string& host, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes dotted IPv4 addresses only, so a host name such as localhost ends in -1.
    if (fd >= 0 && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Moves what `from` has to `to`; false when `from` closed or failed.
bool Move(int from, int to)
{
    char buffer[16384];
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    return posix::WriteAll(to, std::string_view(buffer, static_cast<size_t>(n))).Ok();
}

}  // namespace

std::unique_ptr<TurnCounter> TurnCounter::Start(const std::string& upstreamHost, uint16_t upstreamPort)
{
    std::unique_ptr<TurnCounter> relay(new TurnCounter());
    relay->upstreamHost_ = upstreamHost;
    relay->upstreamPort_ = upstreamPort;
    relay->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    relay->stop_ = ::eventfd(0, EFD_CLOEXEC);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it into
    // addr for port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (relay->listen_ < 0 || relay->stop_ < 0 ||
        ::bind(relay->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(relay->listen_, 8) != 0 ||
        ::getsockname(relay->listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return nullptr;
    relay->port_ = ntohs(addr.sin_port);
    // Last, so that the thread finds the sockets and the upstream address set; the early return
    // above leaves no thread to join.
    relay->thread_ = std::thread([r = relay.get()] { r->Serve(); });
    return relay;
}

TurnCounter::~TurnCounter()
{
    if (stop_ >= 0) {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);  // a full counter wakes the thread too
    }
    if (thread_.joinable())
        thread_.join();
    if (listen_ >= 0)
        ::close(listen_);
    if (stop_ >= 0)
        ::close(stop_);
}

void TurnCounter::Serve()
{
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0)
            return;
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            Relay(client);
            ::close(client);
        }
    }
}

void TurnCounter::Relay(int client)
{
    int server = ConnectTo(upstreamHost_, upstreamPort_);
    if (server < 0)
        return;
    bool serverSpokeLast = true;  // the client's first bytes are a turn
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 3, kIdleMs) <= 0 || p[2].revents != 0)
            break;
        // When both ends are readable, the client's bytes are judged first, against what the
        // server had sent before this poll.
        if (p[0].revents != 0) {
            // Only the first piece after the server has spoken counts: client, client, server,
            // client makes 2 turns, not 3.
            if (serverSpokeLast)
                ++turns_;
            serverSpokeLast = false;
            if (!Move(client, server))
                break;
        }
        if (p[1].revents != 0) {
            serverSpokeLast = true;
            if (!Move(server, client))
                break;
        }
    }
    ::close(server);
}

}  // namespace bench
