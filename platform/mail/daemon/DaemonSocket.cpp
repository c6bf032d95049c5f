#include "DaemonSocket.h"

#include "Log.h"

#include <mail/DaemonProtocol.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace mail::daemon {

namespace {

// Clients queue here while every check slot is busy.
constexpr int kListenBacklog = 64;

}  // namespace

DaemonSocket::~DaemonSocket()
{
    if (listen_.Valid() && !activated_)
        ::unlink(socketPath_.c_str());
}

namespace {

DaemonSocket::OpenFailure Failure(std::string why)
{
    return DaemonSocket::OpenFailure{false, std::move(why)};
}

// The name of a passed socket, which need not be our standard path.
std::string BoundName(int fd)
{
    struct sockaddr_un address = {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path))
        return "an unnamed socket";
    const size_t size = length - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0')
        return "@" + std::string(address.sun_path + 1, size - 1);
    return std::string(address.sun_path, strnlen(address.sun_path, size));
}

}  // namespace

posix::Result<void, DaemonSocket::OpenFailure> DaemonSocket::Open()
{
    if (posix::Result<> prepared = mail::PrepareSocketDir(); !prepared)
        return Failure(prepared.Failure().Message());
    lock_.Reset(::open(mail::DaemonLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_.Valid())
        return Failure(mail::DaemonLockPath() + ": " + std::strerror(errno));
    if (::flock(lock_.Get(), LOCK_EX | LOCK_NB) != 0)
        return OpenFailure{errno == EWOULDBLOCK, std::string("lock: ") + std::strerror(errno)};
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_.Get(), 0) != 0 || ::pwrite(lock_.Get(), pid.data(), pid.size(), 0) < 0)
        log::Error("cannot write the PID into the lock file");
    socketPath_ = mail::DaemonSocketPath();

    // sd_listen_fds checks LISTEN_PID, so a variable meant for another
    // process is ignored; unsetting it keeps our children from seeing it.
    int passed = sd_listen_fds(1);
    if (passed > 1)
        return Failure("systemd passed more than one socket");
    if (passed == 1) {
        if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0)
            return Failure("the socket systemd passed is not a listening Unix stream socket");
        listen_.Reset(SD_LISTEN_FDS_START);
        // Ours alone from now on, and never blocking: a client may vanish
        // between the poll and the accept.
        ::fcntl(listen_.Get(), F_SETFD, FD_CLOEXEC);
        ::fcntl(listen_.Get(), F_SETFL, ::fcntl(listen_.Get(), F_GETFL) | O_NONBLOCK);
        activated_ = true;
        socketPath_ = BoundName(listen_.Get());
        return {};
    }
    if (posix::Result<> bound = Bind(); !bound)
        return Failure(bound.Failure().Message());
    return {};
}

posix::Result<> DaemonSocket::Bind()
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path)
        return posix::Error(ENAMETOOLONG, socketPath_ + ": too long for a socket's name");
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // Holding the lock, any socket file there is a dead daemon's.
    ::unlink(socketPath_.c_str());
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The directory is 0700 already; the socket's own mode is a second fence.
    mode_t old = ::umask(0177);
    bool ok =
        fd.Valid() && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!ok || ::listen(fd.Get(), kListenBacklog) != 0)
        return posix::LastError(socketPath_ + ": cannot listen");
    listen_ = std::move(fd);
    return {};
}

posix::UniqueFd DaemonSocket::Accept()
{
    posix::UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Valid() && !mail::PeerIsSameUser(fd.Get())) {
        log::Error("refused a client of another user");
        return posix::UniqueFd();
    }
    return fd;
}

}  // namespace mail::daemon
