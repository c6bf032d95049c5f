#include "Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mail::pop3 {

namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo has no timeout of its own: it runs on a helper thread that the
// caller stops waiting for at the deadline. The state is shared, so a late
// answer lands in memory that is still alive.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    addrinfo* result = nullptr;
    ~Lookup()
    {
        if (result)
            freeaddrinfo(result);
    }
};

// How often a wait for the resolver looks at the cancel watches.
constexpr std::chrono::milliseconds kResolvePollStep{50};

// Our words for a connect that failed, for the log; the status says why.
Failure NotConnected(FetchStatus status)
{
    return Failure{
        status, {}, status == FetchStatus::UnknownHost ? "the host name does not resolve" : "cannot connect"};
}

posix::Result<AddrList, Failure> Resolve(const std::string& host, uint16_t port,
                                         std::chrono::milliseconds timeout,
                                         std::span<const posix::Watch> cancel, posix::Deadline bound)
{
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // No AI_ADDRCONFIG: on a host with only loopback up it would hide
        // "localhost" itself. An address that cannot be reached is skipped.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* result = nullptr;
        int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
        std::lock_guard lock(lookup->mutex);
        lookup->error = error;
        lookup->result = result;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    posix::Deadline deadline = posix::Deadline::Earlier(posix::Deadline::In(timeout), bound);
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done.wait_for(lock, kResolvePollStep, [&] { return lookup->finished; })) {
        if (posix::AnyReady(cancel))
            return NotConnected(FetchStatus::Cancelled);
        if (bound.Passed())
            return NotConnected(FetchStatus::TooSlow);
        if (deadline.Passed())
            return NotConnected(FetchStatus::ConnectFailed);  // the resolver is unreachable: a network fault
    }
    if (lookup->error == EAI_AGAIN || lookup->error == EAI_SYSTEM || lookup->error == EAI_MEMORY)
        return NotConnected(FetchStatus::ConnectFailed);
    if (lookup->error != 0 || !lookup->result)
        return NotConnected(FetchStatus::UnknownHost);
    AddrList addresses(lookup->result, freeaddrinfo);
    lookup->result = nullptr;
    return addresses;
}

ConnectResult ConnectOne(const addrinfo& address, std::chrono::milliseconds timeout,
                         std::span<const posix::Watch> cancel, posix::Deadline bound)
{
    UniqueFd fd(
        socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (fd.Get() < 0)
        return NotConnected(FetchStatus::ConnectFailed);
    // Pipelined commands are small writes that must not wait for an ACK.
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.Get(), address.ai_addr, address.ai_addrlen) == 0)
        return fd;
    if (errno != EINPROGRESS)
        return NotConnected(FetchStatus::ConnectFailed);
    posix::Deadline deadline = posix::Deadline::Earlier(posix::Deadline::In(timeout), bound);
    switch (posix::WaitFor(fd.Get(), POLLOUT, deadline, cancel)) {
    case posix::WaitResult::Ready: break;
    case posix::WaitResult::Cancelled: return NotConnected(FetchStatus::Cancelled);
    case posix::WaitResult::TimedOut:
        return NotConnected(bound.Passed() ? FetchStatus::TooSlow : FetchStatus::ConnectFailed);
    case posix::WaitResult::Failed: return NotConnected(FetchStatus::ConnectFailed);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return NotConnected(FetchStatus::ConnectFailed);
    return fd;
}

}  // namespace

ConnectResult ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                         std::span<const posix::Watch> cancel, posix::Deadline bound)
{
    if (host.empty() || host.find('\0') != std::string::npos)
        return NotConnected(FetchStatus::UnknownHost);
    AddrList addresses = TRY(Resolve(host, port, timeout, cancel, bound));
    ConnectResult connected = NotConnected(FetchStatus::ConnectFailed);
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        connected = ConnectOne(*a, timeout, cancel, bound);
        if (connected || connected.Failure().status != FetchStatus::ConnectFailed)
            return connected;  // connected, or cancelled or out of time: no next address
    }
    return connected;
}

}  // namespace mail::pop3
