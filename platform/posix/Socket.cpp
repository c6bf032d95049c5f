#include <posix/Socket.h>
#include <posix/Retry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

namespace {

Error Errno()
{
    return Error(errno);
}

// fcntl()'s F_GETFL/F_GETFD and the set that adds `flag` to them.
// getsockname() or getpeername() of an IPv4 socket.
Result<sockaddr_in> AddressV4(int fd, int (*name)(int, sockaddr*, socklen_t*))
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Errno();
    if (address.ss_family != AF_INET || length < sizeof(sockaddr_in))
        return Error(EAFNOSUPPORT);
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    return v4;
}

}  // namespace

Result<sockaddr_un> UnixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return Error(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

Result<UniqueFd> StreamSocket(int family)
{
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid())
        return Errno();
    return fd;
}

Result<UniqueFd> DatagramSocket(int family, int protocol)
{
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd.Valid())
        return Errno();
    return fd;
}

Result<> Connect(int fd, const sockaddr* address, socklen_t length, Deadline deadline,
                 std::span<const Watch> cancel)
{
    if (::connect(fd, address, length) != 0) {
        // EINTR leaves the connect going on in the kernel, as EINPROGRESS does.
        if (errno != EINPROGRESS && errno != EINTR)
            return Errno();
        switch (WaitFor(fd, POLLOUT, deadline, cancel)) {
        case WaitResult::Ready: break;
        case WaitResult::TimedOut: return Error(ETIMEDOUT);
        case WaitResult::Cancelled: return Error(ECANCELED);
        case WaitResult::Failed: return Errno();
        }
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return Errno();
    if (error != 0)
        return Error(error);
    return {};
}

Result<UniqueFd> Listen(const std::string& path, int backlog, mode_t mode)
{
    const sockaddr_un address = TRY(UnixAddress(path));
    UniqueFd fd = TRY(StreamSocket(AF_UNIX));
    // Linux gives the file the socket's own mode less the umask: never wider
    // than `mode`, and nobody can connect before listen() anyway.
    if (::fchmod(fd.Get(), mode) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Errno();
    // Exactly `mode`, for a umask that took some of it away; a link someone
    // put in the socket's place meanwhile is not followed.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(fd.Get(), backlog) != 0) {
        const Error failed = Errno();
        (void)::unlink(path.c_str());
        return failed;
    }
    return fd;
}

Result<UniqueFd> ListenTcp(const sockaddr* address, socklen_t length, int backlog)
{
    UniqueFd fd = TRY(StreamSocket(address->sa_family));
    if (::bind(fd.Get(), address, length) != 0 || ::listen(fd.Get(), backlog) != 0)
        return Errno();
    return fd;
}

Result<sockaddr_in> LocalAddressV4(int fd)
{
    return AddressV4(fd, ::getsockname);
}

Result<sockaddr_in> PeerAddressV4(int fd)
{
    return AddressV4(fd, ::getpeername);
}

Result<ucred> PeerCredentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return Errno();
    if (length != sizeof credentials)
        return Error(EPROTO);
    return credentials;
}

Result<UniqueFd> Accept(int fd)
{
    for (;;) {
        UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.Valid())
            return client;
        if (errno != EINTR)
            return Errno();
    }
}

Result<std::string> SocketName(int fd)
{
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Errno();
    if (length <= offsetof(sockaddr_un, sun_path))
        return std::string();
    const size_t size = length - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0')
        return "@" + std::string(address.sun_path + 1, size - 1);
    return std::string(address.sun_path, strnlen(address.sun_path, size));
}

Result<size_t> Receive(int fd, std::span<char> into)
{
    return detail::Counted([&] { return ::recv(fd, into.data(), into.size(), MSG_DONTWAIT); });
}

Result<size_t> Send(int fd, std::string_view data)
{
    // send() is sendto() without an address, in glibc as in the kernel.
    return SendTo(fd, data, nullptr, 0);
}

Result<size_t> SendTo(int fd, std::string_view data, const sockaddr* address, socklen_t length)
{
    return detail::Counted(
        [&] { return ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address, length); });
}

Result<> SetNoDelay(int fd)
{
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return Errno();
    return {};
}

Result<> SetQuickAck(int fd)
{
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0)
        return Errno();
    return {};
}

}  // namespace posix
