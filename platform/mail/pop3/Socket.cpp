#include "Socket.h"

#include <posix/Socket.h>

#include <netdb.h>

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
    posix::Result<UniqueFd> fd = posix::StreamSocket(address.ai_family);
    if (!fd)
        return NotConnected(FetchStatus::ConnectFailed);
    // Pipelined commands are small writes that must not wait for an ACK.
    (void)posix::SetNoDelay(fd.Value().Get());
    posix::Deadline deadline = posix::Deadline::Earlier(posix::Deadline::In(timeout), bound);
    posix::Result<> connected =
        posix::Connect(fd.Value().Get(), address.ai_addr, address.ai_addrlen, deadline, cancel);
    if (connected)
        return fd.TakeValue();
    switch (connected.Failure().code) {
    case ECANCELED: return NotConnected(FetchStatus::Cancelled);
    case ETIMEDOUT: return NotConnected(bound.Passed() ? FetchStatus::TooSlow : FetchStatus::ConnectFailed);
    default: return NotConnected(FetchStatus::ConnectFailed);
    }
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
