/*
 * Passes loopback connections on to another loopback port and can hold back the target's replies
 * until enough connections are open at once. One thread accepts and counts clients and starts a
 * Pump thread for each, which connects to the target and copies bytes both ways. Accept sets
 * reachedHold_, and the pumps see it through Released. All threads wait in short polls so that
 * they notice stop_.
 */
#include "TcpRelay.h"

#include <posix/Io.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// How often the threads look at the stop flag and the hold.
constexpr int kPollMs = 10;
constexpr size_t kChunkBytes = 16 * 1024;

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Moves what `from` has to `to`; false when `from` has ended or either failed.
bool Forward(int from, int to)
{
    char buffer[kChunkBytes];
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    // An interrupted read counts as success with nothing moved, so the pump simply polls again.
    // Zero is the end of the stream.
    if (n <= 0)
        return n < 0 && errno == EINTR;
    return posix::WriteAll(to, std::string_view(buffer, static_cast<size_t>(n))).Ok();
}

}  // namespace

// The hold's deadline runs from construction, not from the first client. If listening fails, no
// thread is started.
TcpRelay::TcpRelay(uint16_t targetPort, int holdUntil, std::chrono::milliseconds holdDeadline)
    : targetPort_(targetPort),
      holdUntil_(holdUntil),
      holdEnd_(std::chrono::steady_clock::now() + holdDeadline)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

TcpRelay::~TcpRelay()
{
    stop_ = true;
    // The acceptor has to end first, because it is the one that adds to pumps_.
    if (acceptor_.joinable())
        acceptor_.join();
    std::lock_guard lock(pumpsLock_);
    for (std::thread& pump : pumps_)
        pump.join();
    if (listener_ >= 0)
        ::close(listener_);
}

// Once reachedHold_ is set the hold stays lifted, even if connections close again.
bool TcpRelay::Released() const
{
    return holdUntil_ == 0 || reachedHold_ || std::chrono::steady_clock::now() >= holdEnd_;
}

void TcpRelay::Accept()
{
    while (!stop_) {
        pollfd p = {listener_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ++accepted_;
        int now = ++open_;
        // Raises peak_ to now if that is higher: with a peak of 2, now 3 stores 3 and now 2 ends
        // the loop at once. A failed exchange reloads peak and tries again.
        for (int peak = peak_; now > peak && !peak_.compare_exchange_weak(peak, now);) {
        }
        if (holdUntil_ > 0 && now >= holdUntil_ && std::chrono::steady_clock::now() < holdEnd_)
            reachedHold_ = true;
        std::lock_guard lock(pumpsLock_);
        pumps_.emplace_back([this, client] { Pump(client); });
    }
}

// Owns the client socket and closes it on every path. If the target cannot be reached, the loop is
// skipped and the client just sees its connection close.
void TcpRelay::Pump(int client)
{
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(targetPort_);
    bool up = server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    while (up && !stop_) {
        // Until released, the server's bytes wait in its socket.
        const bool released = Released();
        // With no events asked for, poll does not wake for the server's data, while the client's
        // bytes still go through during the hold.
        pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(released ? POLLIN : 0), 0}};
        if (::poll(p, 2, kPollMs) < 0 && errno != EINTR)
            break;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Forward(client, server))
            break;
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Forward(server, client))
            break;
    }
    // Matches the count made in Accept, also for a connection whose target was never reached.
    --open_;
    if (server >= 0)
        ::close(server);
    ::close(client);
}

}  // namespace testsupport
